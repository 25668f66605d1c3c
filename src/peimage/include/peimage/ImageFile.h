// ImageFile: owns a PE file's bytes, mapped or read into memory, and the ImageView over
// them; the view and every section's bytes live as long as the ImageFile.
#pragma once

#include <cstdint>
#include <memory>

#include "peimage/ImageView.h"
#include "platform/FileMapping.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace peimage {

class ImageFile {
 public:
  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens `path` for reading (others may read and write it meanwhile), maps it read-only
  // and parses the mapping: the file costs address space, and memory only for the pages
  // that are read. Only for files that nobody shrinks while they are mapped (see
  // platform::kMappedFilesKeepTheirSize).
  platform::Result Map(const char* path);
  // Reads the whole of `path` into memory and parses it; later changes to the file do
  // not reach the bytes.
  platform::Result Read(const char* path);
  // Maps where the system keeps a mapped file from shrinking, and reads elsewhere.
  platform::Result Open(const char* path);

  // Empty until a Map or Read succeeded.
  const ImageView& View() const { return view_; }
  // Why the last Map or Read refused the file as no sound image; kNone after a success or
  // a failure of the system (opening, mapping, reading, memory).
  ImageFault Fault() const { return fault_; }

 private:
  platform::Result OpenFile(const char* path, std::uint32_t& size);
  platform::Result ParseOrClose(platform::ByteView bytes);
  void Close();

  platform::File file_;
  platform::FileMapping mapping_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  ImageView view_;
  ImageFault fault_ = ImageFault::kNone;
};

}  // namespace peimage
