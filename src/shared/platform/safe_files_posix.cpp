// POSIX side of the careful file operations: names below a trusted folder are looked up
// with openat and O_NOFOLLOW from open folder descriptors, and every open that could meet
// a pipe or device is non-blocking and checked from the descriptor.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "platform/paths.h"
#include "platform/safe_files.h"
#include "posix_support.h"

namespace platform {

namespace {

using posix::Descriptor;

void SetError(ErrorCode code) { SetLastErrorCode(code); }

// Why `name` below `dir` could not be used as it had to be (`e` is the failed call's
// errno): a link or a pipe, device or socket is named as such.
void ExplainInTheWay(int dir, const char* name, int e) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return SetError(kErrorStoppedOnSymlink);
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return SetError(kErrorBadFileType);
  }
  posix::SetLastErrorFromErrno(e);
}

// The trusted folder, looked up as the caller gave it.
int OpenTrusted(const char* path, std::size_t trustedLength) {
  const std::string prefix = trustedLength == 0 ? "." : posix::NativePath(path, trustedLength);
  const int fd = ::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) posix::SetLastErrorFromErrno(errno);
  return fd;
}

}  // namespace

// The walk below a trusted folder, from the folders a FolderWalk holds.
struct FolderWalkSteps {
  // Closes the folders from `depth` on.
  static void Truncate(FolderWalk& walk, std::size_t depth) {
    while (walk.levels_.size() > depth) {
      ::close(static_cast<int>(walk.levels_.back().handle));
      walk.levels_.pop_back();
    }
  }

  // Walks the folders of `path` after the trusted prefix, creating them when asked, and
  // leaves `dir` on the last one (the walk keeps it). `leaf` receives what follows the
  // last separator.
  static bool Walk(FolderWalk& walk, const char* path, std::size_t trustedLength, bool create,
                   int& dir, std::string& leaf) {
    const std::string prefix(path, trustedLength);
    if (walk.levels_.empty() || walk.prefix_ != prefix) {
      walk.Forget();
      const int trusted = OpenTrusted(path, trustedLength);
      if (trusted < 0) return false;
      walk.prefix_ = prefix;
      walk.levels_.push_back(FolderWalk::Level{trusted, std::string(), false});
    }
    const std::size_t length = std::strlen(path);
    std::size_t start = trustedLength;
    std::size_t depth = 1;  // the folders of `path` that the walk holds, the prefix counted
    walk.created_ = {};
    for (;;) {
      const std::size_t end = static_cast<std::size_t>(FindSeparator(path + start) - path);
      std::string name(path + start, end - start);
      if (end == length) {
        leaf = name;
        dir = static_cast<int>(walk.levels_[depth - 1].handle);
        return true;
      }
      start = end + 1;
      if (name.empty()) continue;
      // The names come from the package's checked table; refusing these keeps the walk
      // below the trusted folder whatever the caller passes.
      if (name == "." || name == "..") {
        SetError(kErrorInvalidParameter);
        return false;
      }
      if (depth < walk.levels_.size() && walk.levels_[depth].name == name) {
        ++depth;
        continue;
      }
      Truncate(walk, depth);
      const int parent = static_cast<int>(walk.levels_[depth - 1].handle);
      if (create) {
        if (::mkdirat(parent, name.c_str(), 0755) == 0) {
          const std::size_t at = end - name.size();
          if (walk.created_.from == walk.created_.end) walk.created_.from = at;
          walk.created_.end = end + 1;
        } else if (errno != EEXIST) {
          ExplainInTheWay(parent, name.c_str(), errno);
          return false;
        }
      }
      const int next =
          ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        ExplainInTheWay(parent, name.c_str(), errno);
        return false;
      }
      walk.levels_.push_back(FolderWalk::Level{next, std::move(name), false});
      ++depth;
    }
  }

  // The held folder of `path` as `dir`, and `leaf` after it; false when none is held.
  static bool HeldFolderOf(const FolderWalk& walk, const char* path, std::size_t trustedLength,
                           int& dir, std::string& leaf) {
    const HeldFolders::Folder* held =
        walk.held_ != nullptr ? walk.held_->Find(path, trustedLength) : nullptr;
    if (held == nullptr) return false;
    dir = static_cast<int>(held->handle);
    leaf = path + trustedLength + held->length;
    return true;
  }
};

bool HeldFolders::Duplicate(std::intptr_t folder, std::intptr_t& copy) {
  const int fd = ::fcntl(static_cast<int>(folder), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return false;
  copy = fd;
  return true;
}

void HeldFolders::Close(std::intptr_t folder) { ::close(static_cast<int>(folder)); }

// A quarter of the descriptors the process may open, so that the files being written and
// the other walks keep the rest.
std::size_t HeldFolders::Limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t quarter = limit.rlim_cur == RLIM_INFINITY ? 4096 : limit.rlim_cur / 4;
  return static_cast<std::size_t>(quarter < 4096 ? quarter : 4096);
}

void FolderWalk::Forget() {
  FolderWalkSteps::Truncate(*this, 0);
  prefix_.clear();
}

namespace {

// What the path names, its last link followed or not.
bool Examine(const char* path, bool followLink, PathKind& kind) {
  struct stat st;
  const std::string native = posix::NativePath(path);
  if ((followLink ? ::stat(native.c_str(), &st) : ::lstat(native.c_str(), &st)) != 0) {
    if (errno == ENOENT) {
      kind = PathKind::kMissing;
      return true;
    }
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  if (S_ISLNK(st.st_mode)) {
    kind = PathKind::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    kind = PathKind::kFolder;
  } else if (S_ISREG(st.st_mode)) {
    kind = PathKind::kFile;
  } else {
    kind = PathKind::kOther;
  }
  return true;
}

}  // namespace

bool ExaminePath(const char* path, PathKind& kind) { return Examine(path, false, kind); }

bool ExamineTarget(const char* path, PathKind& kind) { return Examine(path, true, kind); }

bool OpenRegularForRead(File& file, const char* path, FileIdentity& identity) {
  file.Close();
  // Non-blocking, so that a pipe swapped in is refused rather than waited on.
  Descriptor fd(::open(posix::NativePath(path).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    SetError(S_ISDIR(st.st_mode) ? kErrorAccessDenied : kErrorBadFileType);
    return false;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), true};
  file.Adopt(fd.Release());
  return true;
}

bool CreateTemporaryBeside(File& file, const char* path, std::string& created) {
  file.Close();
  static std::atomic<unsigned> counter{0};
  const std::string native = posix::NativePath(path);
  const std::size_t slash = native.find_last_of('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : native.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".%ld-%u.tmp", static_cast<long>(::getpid()),
                  counter.fetch_add(1));
    const std::string candidate = folder + "." + name + suffix;
    const int fd =
        ::open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      created = candidate;
      file.Adopt(fd);
      return true;
    }
    if (errno != EEXIST) {
      posix::SetLastErrorFromErrno(errno);
      return false;
    }
  }
  SetError(kErrorAlreadyExists);
  return false;
}

bool MoveIntoPlace(const char* from, const char* to) {
  if (::rename(posix::NativePath(from).c_str(), posix::NativePath(to).c_str()) == 0) return true;
  posix::SetLastErrorFromErrno(errno);
  return false;
}

bool CreateFoldersBeneath(const char* path, std::size_t trustedLength, FolderWalk& walk) {
  int dir = -1;
  std::string leaf;
  return FolderWalkSteps::Walk(walk, path, trustedLength, true, dir, leaf);
}

bool CreateNewFileBeneath(File& file, const char* path, std::size_t trustedLength,
                          FolderWalk& walk) {
  file.Close();
  int dir = -1;
  std::string leaf;
  if (!FolderWalkSteps::HeldFolderOf(walk, path, trustedLength, dir, leaf) &&
      !FolderWalkSteps::Walk(walk, path, trustedLength, false, dir, leaf)) {
    return false;
  }
  if (leaf.empty() || leaf == "." || leaf == "..") {
    SetError(kErrorInvalidParameter);
    return false;
  }
  // A free name, the common case, is created as the file itself; creating never follows
  // a link that is there.
  constexpr int kCreate = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dir, leaf.c_str(), kCreate, 0644);
  if (fd >= 0) {
    file.Adopt(fd);
    return true;
  }
  if (errno != EEXIST) {
    ExplainInTheWay(dir, leaf.c_str(), errno);
    return false;
  }
  struct stat st;
  if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      SetError(kErrorStoppedOnSymlink);
      return false;
    }
    if (S_ISDIR(st.st_mode)) {
      SetError(kErrorAccessDenied);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      SetError(kErrorBadFileType);
      return false;
    }
    // Replaced, not truncated: the old file may have other names outside the tree.
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      posix::SetLastErrorFromErrno(errno);
      return false;
    }
  } else if (errno != ENOENT) {
    posix::SetLastErrorFromErrno(errno);
    return false;
  }
  fd = ::openat(dir, leaf.c_str(), kCreate, 0644);
  if (fd < 0) {
    ExplainInTheWay(dir, leaf.c_str(), errno);
    return false;
  }
  file.Adopt(fd);
  return true;
}

namespace {

// What the signal handler removes: each path is written before its slot is armed. A few
// guards may live at once (a build's packages and its installer).
constexpr std::size_t kInterruptSlots = 4;
char gInterruptPaths[kInterruptSlots][PATH_MAX];
volatile sig_atomic_t gInterruptArmed[kInterruptSlots] = {};
std::size_t gInterruptLive = 0;
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction gPreviousActions[3];

void OnInterrupt(int signal) {
  for (std::size_t i = 0; i < kInterruptSlots; ++i) {
    if (gInterruptArmed[i] != 0) ::unlink(gInterruptPaths[i]);
  }
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  const std::string native = posix::NativePath(path.c_str(), path.size());
  std::size_t slot = 0;
  while (slot < kInterruptSlots && gInterruptArmed[slot] != 0) ++slot;
  if (slot == kInterruptSlots || native.size() >= sizeof(gInterruptPaths[slot])) return;
  std::memcpy(gInterruptPaths[slot], native.c_str(), native.size() + 1);
  slot_ = slot + 1;
  if (gInterruptLive++ == 0) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < 3; ++i) {
      ::sigaction(kInterruptSignals[i], &action, &gPreviousActions[i]);
      // A signal the caller chose to ignore (nohup) stays ignored.
      if (gPreviousActions[i].sa_handler == SIG_IGN) {
        ::sigaction(kInterruptSignals[i], &gPreviousActions[i], nullptr);
      }
    }
  }
  gInterruptArmed[slot] = 1;
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ == 0) return;
  gInterruptArmed[slot_ - 1] = 0;
  if (--gInterruptLive == 0) {
    for (std::size_t i = 0; i < 3; ++i) {
      ::sigaction(kInterruptSignals[i], &gPreviousActions[i], nullptr);
    }
  }
}

}  // namespace platform
