// A read-only view of a whole open file (CreateFileMapping/MapViewOfFile on Windows,
// mmap elsewhere). The view is released, and the mapping closed, by the owner.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace platform {

// Whether the system keeps a mapped file from shrinking: Windows refuses to truncate a
// file while a view of it is mapped, while on POSIX systems a read of a mapped page behind
// the new end of a file truncated meanwhile raises SIGBUS.
#ifdef _WIN32
constexpr bool kMappedFilesKeepTheirSize = true;
#else
constexpr bool kMappedFilesKeepTheirSize = false;
#endif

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
