/*
 * Maps errno values to the layer's error codes, rewrites backslashes in paths, and steps through a
 * folder's entries, with the position kept in the DIR stream.
 */
#include "posix_support.h"

#include <errno.h>

#include <cstring>

namespace platform {
namespace posix {

ErrorCode FromErrno(int e) {
  switch (e) {
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
      return kErrorAccessDenied;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    // Beyond the largest file the system or the process may write, as ERROR_FILE_TOO_LARGE
    // says on Windows; the disk itself may have room.
    case EFBIG:
      return kErrorFileTooLarge;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ELOOP:
      return kErrorStoppedOnSymlink;
    case EINVAL:
      return kErrorInvalidParameter;
    default:
      return kErrorInvalidData;
  }
}

std::string NativePath(const char* path, std::size_t length) {
  std::string p(path, length);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

std::string NativePath(const char* path) { return NativePath(path, std::strlen(path)); }

const char* Listing::Next(int& error) {
  error = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only a zero set beforehand tells the two apart.
    errno = 0;
    const dirent* d = ::readdir(dir_);
    if (d == nullptr) {
      error = errno;
      return nullptr;
    }
    // The name lies in the stream's own storage: copy it if it must outlive the next call or the
    // listing.
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) return d->d_name;
  }
}

}  // namespace posix
}  // namespace platform
