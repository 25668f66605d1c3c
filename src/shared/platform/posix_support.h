// What the POSIX files of the platform layer share: the one table from errno values to the
// system's error codes, the one converter from backslashes to slashes, and the owners of a
// descriptor and of a folder listing. Private to the layer.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <string>

#include "platform/platform.h"

namespace platform {
namespace posix {

// The system's error code for an errno value; kErrorInvalidData for one without a match.
ErrorCode FromErrno(int e);
// Sets the last error from the errno value `e`.
inline void SetLastErrorFromErrno(int e) { SetLastErrorCode(FromErrno(e)); }

// A path with every backslash turned into a slash: a backslash is a separator here too.
std::string NativePath(const char* path, std::size_t length);
std::string NativePath(const char* path);

// Owner of one descriptor; closes it on destruction.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Reset(-1); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Owner of a listing of an open folder. It takes over the folder's descriptor when it
// opens, and leaves it with `folder` when it cannot (errno says why).
class Listing {
 public:
  explicit Listing(Descriptor& folder) : dir_(::fdopendir(folder.get())) {
    if (dir_ != nullptr) folder.Release();
  }
  ~Listing() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  bool valid() const { return dir_ != nullptr; }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or null at the end of the listing or when
  // reading fails; `error` receives the errno value of a failed read, else 0.
  const char* Next(int& error);

 private:
  DIR* dir_;
};

}  // namespace posix
}  // namespace platform
