/*
 * Maps a whole file as private read-only pages and unmaps it, with data_ and size_ set only once
 * mmap has succeeded.
 */
#include <errno.h>
#include <sys/mman.h>

#include <cstdint>

#include "platform/FileMapping.h"
#include "posix_support.h"

namespace platform {

bool FileMapping::Map(const File& file, std::uint64_t size) {
  Unmap();
  if (size == 0 || size > SIZE_MAX) {
    SetLastErrorCode(kErrorInvalidParameter);
    return false;
  }
  void* view = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE,
                    static_cast<int>(file.NativeHandle()), 0);
  // mmap reports failure with MAP_FAILED, which is not null.
  if (view == MAP_FAILED) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  data_ = static_cast<const std::uint8_t*>(view);
  size_ = size;
  return true;
}

void FileMapping::Unmap() {
  // munmap needs the length again, hence size_.
  if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), static_cast<std::size_t>(size_));
  data_ = nullptr;
  size_ = 0;
}

}  // namespace platform
