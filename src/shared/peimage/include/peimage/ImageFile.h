// ImageFile: an open PE file and the ImageView over its headers. Open reads the headers
// and the section table only; each section's raw data is then read on demand through a
// source over the file, which stays open while the ImageFile lives. A failed read is a
// result, and a payload of any size costs no memory or address space up front.
#pragma once

#include <cstdint>
#include <memory>

#include "peimage/ImageView.h"
#include "platform/byte_source.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace peimage {

class ImageFile {
 public:
  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // Opens `path` for reading (others may read and write it meanwhile) and parses its
  // headers, read through ordinary reads.
  platform::Result Open(const char* path);
  // Reads the whole of `path` into memory and parses it; later changes to the file do
  // not reach the bytes. For small files that are edited whole (a stub).
  platform::Result Read(const char* path);

  // Empty until an Open or Read succeeded.
  const ImageView& View() const { return view_; }
  // The whole file: read from the open file after Open, from memory after Read. Several
  // threads may read it at once.
  const platform::ByteSource& Source() const;
  // Section `i`'s raw data as the view names it (empty for `i` out of range), read
  // through the file opened by Open.
  platform::FileRangeSource SectionSource(unsigned i) const;
  // Why the last Open or Read refused the file as no sound image; kNone after a success
  // or a failure of the system (opening, reading, memory).
  ImageFault Fault() const { return fault_; }

 private:
  platform::Result OpenFile(const char* path, std::uint64_t& size);
  platform::Result Parsed(const platform::Result& parsed);
  void Close();

  // Reads at an offset leave the file object as it was; the sources read it from const
  // methods.
  mutable platform::File file_;
  platform::FileRangeSource fileSource_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  platform::MemorySource memorySource_;
  ImageView view_;
  ImageFault fault_ = ImageFault::kNone;
};

}  // namespace peimage
