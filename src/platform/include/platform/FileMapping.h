// A read-only view of a whole open file (CreateFileMapping/MapViewOfFile on Windows,
// mmap elsewhere). The view is released, and the mapping closed, by the owner.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

class FileMapping {
 public:
  FileMapping() = default;
  ~FileMapping() { Unmap(); }
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // Maps `size` bytes (the file's whole size, not 0) of `file`; false with the last
  // error set on failure.
  bool Map(const File& file, std::uint64_t size);
  void Unmap();
  const std::uint8_t* data() const { return data_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
#ifdef _WIN32
  void* mapping_ = nullptr;  // the file mapping object
#endif
};

}  // namespace platform
