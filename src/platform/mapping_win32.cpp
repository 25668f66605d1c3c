/*
 * Maps a file through a mapping object and a view of it, keeping both until Unmap; a failed Map
 * leaves neither behind.
 */
#include <windows.h>

#include <cstdint>

#include "platform/FileMapping.h"

namespace platform {

bool FileMapping::Map(const File& file, std::uint64_t size) {
  Unmap();
  if (size == 0 || size > SIZE_MAX) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Zero for both size halves makes the object as large as the file is now.
  HANDLE mapping = ::CreateFileMappingA(reinterpret_cast<HANDLE>(file.NativeHandle()), nullptr,
                                        PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) return false;
  const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, static_cast<SIZE_T>(size));
  if (view == nullptr) {
    // Saved because CloseHandle may overwrite the error the caller will read.
    const DWORD error = ::GetLastError();
    ::CloseHandle(mapping);
    ::SetLastError(error);
    return false;
  }
  mapping_ = mapping;
  data_ = static_cast<const std::uint8_t*>(view);
  size_ = size;
  return true;
}

void FileMapping::Unmap() {
  if (data_ != nullptr) ::UnmapViewOfFile(data_);
  if (mapping_ != nullptr) ::CloseHandle(static_cast<HANDLE>(mapping_));
  data_ = nullptr;
  mapping_ = nullptr;
  size_ = 0;
}

}  // namespace platform
