// POSIX side of the platform layer: the same contract as the Win32 calls, so that the
// portable modules run natively. A backslash in a path is a separator here.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "platform/platform.h"
#include "posix_support.h"

namespace platform {

namespace {
// One value per thread, like the Win32 last error: a failure on one thread does not disturb what
// another reads.
thread_local ErrorCode tLastError = kErrorSuccess;

using posix::Descriptor;
using posix::Listing;
using posix::NativePath;

// Call this straight after the failed call, since later library calls may change errno.
void SetFromErrno() { posix::SetLastErrorFromErrno(errno); }
}  // namespace

ErrorCode GetLastErrorCode() { return tLastError; }
void SetLastErrorCode(ErrorCode code) { tLastError = code; }

// A code without an entry gives empty text, so callers must be ready to show the bare number.
std::string ErrorText(ErrorCode code) {
  switch (code) {
    case kErrorSuccess:
      return "The operation completed successfully.";
    case kErrorFileNotFound:
      return "The system cannot find the file specified.";
    case kErrorPathNotFound:
      return "The system cannot find the path specified.";
    case kErrorAccessDenied:
      return "Access is denied.";
    case kErrorNotEnoughMemory:
      return "Not enough memory resources are available to process this command.";
    case kErrorInvalidData:
      return "The data is invalid.";
    case kErrorCrc:
      return "Data error (cyclic redundancy check).";
    case kErrorSharingViolation:
      return "The process cannot access the file because it is being used by another process.";
    case kErrorHandleEof:
      return "Reached the end of the file.";
    case kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case kErrorDiskFull:
      return "There is not enough space on the disk.";
    case kErrorAlreadyExists:
      return "Cannot create a file when that file already exists.";
    case kErrorFilenameExcedRange:
      return "The filename or extension is too long.";
    case kErrorBadFileType:
      return "A pipe, device or socket is in the way: only regular files and folders are used.";
    case kErrorStoppedOnSymlink:
      return "The create operation stopped after reaching a symbolic link.";
    case kErrorArithmeticOverflow:
      return "Arithmetic result exceeded 32 bits.";
    default:
      return "";
  }
}

unsigned ProcessorCount() {
  const unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is not known; callers get at least 1.
  return n == 0 ? 1u : n;
}

std::uint32_t TickMilliseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // The cast keeps the low 32 bits, so the count wraps about every 49.7 days. Compare times by
  // unsigned subtraction: from 0xFFFFFFF0 to 0x10 is still 32 ms.
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

namespace {
// The flag, guarded by the mutex, is the real state; the condition variable only wakes sleepers. A
// Set that comes before the Wait is therefore not lost.
struct EventImpl {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
};
struct PortImpl {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::pair<std::uintptr_t, void*>> packets;
};
}  // namespace

AutoResetEvent::AutoResetEvent() : impl_(nullptr) {}
AutoResetEvent::~AutoResetEvent() { delete static_cast<EventImpl*>(impl_); }
// Set and the waits use impl_ unchecked, so Create must have succeeded before any of them is
// called.
bool AutoResetEvent::Create() {
  impl_ = new (std::nothrow) EventImpl;
  if (impl_ == nullptr) tLastError = kErrorNotEnoughMemory;
  return impl_ != nullptr;
}
// The event holds a single flag and no count: two calls before anyone waits release one waiter,
// not two.
void AutoResetEvent::Set() {
  auto* e = static_cast<EventImpl*>(impl_);
  std::lock_guard<std::mutex> lock(e->mutex);
  e->signalled = true;
  e->cv.notify_one();
}
void AutoResetEvent::Wait() {
  auto* e = static_cast<EventImpl*>(impl_);
  std::unique_lock<std::mutex> lock(e->mutex);
  e->cv.wait(lock, [e] { return e->signalled; });
  // Cleared while the lock is still held, so one Set lets exactly one waiter through; another that
  // was woken finds the flag down and sleeps on.
  e->signalled = false;
}

bool AutoResetEvent::WaitFor(unsigned milliseconds) {
  auto* e = static_cast<EventImpl*>(impl_);
  std::unique_lock<std::mutex> lock(e->mutex);
  // The predicate is tested first, so an event already set succeeds even with 0 milliseconds. A
  // timeout returns false, sets no last error and consumes nothing.
  if (!e->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [e] { return e->signalled; })) {
    return false;
  }
  e->signalled = false;
  return true;
}

WorkPort::WorkPort() : impl_(nullptr) {}
WorkPort::~WorkPort() { delete static_cast<PortImpl*>(impl_); }
// The concurrency limit of the Win32 port has no counterpart here: as many threads run as take
// packets.
bool WorkPort::Create(unsigned) {
  impl_ = new (std::nothrow) PortImpl;
  if (impl_ == nullptr) tLastError = kErrorNotEnoughMemory;
  return impl_ != nullptr;
}
// Packets leave in the order they were posted. The queue holds only the item pointer and never
// frees it, so what is still queued when the port goes stays the poster's concern.
bool WorkPort::Post(std::uintptr_t key, void* item) {
  auto* p = static_cast<PortImpl*>(impl_);
  {
    std::lock_guard<std::mutex> lock(p->mutex);
    p->packets.emplace_back(key, item);
  }
  // Notified after the lock is released, so that the woken thread does not run straight into a
  // held mutex.
  p->cv.notify_one();
  return true;
}
bool WorkPort::Take(std::uintptr_t& key, void*& item) {
  auto* p = static_cast<PortImpl*>(impl_);
  std::unique_lock<std::mutex> lock(p->mutex);
  // The predicate covers spurious wakeups and the case where another taker emptied the queue
  // first. There is no timeout: a thread blocked here leaves only when a packet arrives, so
  // stopping workers takes a packet for each.
  p->cv.wait(lock, [p] { return !p->packets.empty(); });
  key = p->packets.front().first;
  item = p->packets.front().second;
  p->packets.pop_front();
  return true;
}

namespace {
// Shared by the starter and the new thread, so it must outlive the thread: Join deletes it, and
// only after pthread_join.
struct ThreadImpl {
  pthread_t thread;
  ThreadProc proc;
  void* arg;
};
void* ThreadTrampoline(void* raw) {
  auto* impl = static_cast<ThreadImpl*>(raw);
  // The result of proc is dropped; a thread that has something to report must do so through arg.
  impl->proc(impl->arg);
  return nullptr;
}
}  // namespace

Thread::Thread() : impl_(nullptr) {}
Thread::~Thread() { Join(); }
bool Thread::Start(ThreadProc proc, void* arg) {
  // One object runs one thread at a time; it can be started again after Join. This refusal leaves
  // the last error as it was.
  if (impl_ != nullptr) return false;
  auto* impl = new (std::nothrow) ThreadImpl{};
  if (impl == nullptr) {
    tLastError = kErrorNotEnoughMemory;
    return false;
  }
  impl->proc = proc;
  impl->arg = arg;
  const int rc = pthread_create(&impl->thread, nullptr, ThreadTrampoline, impl);
  // pthread_create returns its error code instead of setting errno, so rc is what gets translated.
  if (rc != 0) {
    delete impl;
    tLastError = posix::FromErrno(rc);
    return false;
  }
  // Stored only once the thread exists, so that Join, which the destructor also calls, never waits
  // for a thread that was not created.
  impl_ = impl;
  return true;
}
// True from Start until Join, even if proc has long returned.
bool Thread::Running() const { return impl_ != nullptr; }
// Does nothing without a thread, so calling it twice, or before the destructor does, is fine. It
// must not be called from the thread itself.
void Thread::Join() {
  auto* impl = static_cast<ThreadImpl*>(impl_);
  if (impl == nullptr) return;
  pthread_join(impl->thread, nullptr);
  delete impl;
  impl_ = nullptr;
}

void JoinAll(Thread* threads, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) threads[i].Join();
}

void* AllocatePages(std::size_t size) {
  // mmap refuses a length of 0, so an empty request still gets a page. Fresh anonymous pages read
  // as zeros.
  if (size == 0) size = 1;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    tLastError = kErrorNotEnoughMemory;
    return nullptr;
  }
  return p;
}
void FreePages(void* block, std::size_t size) {
  // The size must be the one given to AllocatePages; 0 becomes 1 here as it did there, or munmap
  // would refuse it.
  if (block != nullptr) munmap(block, size == 0 ? 1 : size);
}

File::File() : handle_(-1) {}
File::~File() { Close(); }
// The source is left at -1, so its destructor does not close the descriptor that has moved.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = -1; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = -1;
  }
  return *this;
}

namespace {
// All the opening methods come through here. The handle stays -1 unless every check passes, and
// O_CLOEXEC keeps the descriptor out of programs started later.
bool OpenWith(std::intptr_t& handle, const char* path, int flags) {
  handle = -1;
  Descriptor fd(::open(NativePath(path).c_str(), flags | O_CLOEXEC, 0644));
  if (!fd.valid()) {
    SetFromErrno();
    return false;
  }
  struct stat st;
  // POSIX lets a folder be opened for reading, while CreateFileW as used on Windows refuses it;
  // answering "access denied" keeps the two sides alike.
  if (fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) {
    tLastError = kErrorAccessDenied;
    return false;
  }
  handle = fd.Release();
  return true;
}
}  // namespace

bool File::CreateAlways(const char* path) {
  Close();
  return OpenWith(handle_, path, O_RDWR | O_CREAT | O_TRUNC);
}
// With replace, an existing file is emptied. Without it, O_EXCL makes the call fail if the name
// exists, even as a dangling link. O_APPEND puts each write at the current end, whatever the
// position was.
bool File::CreateForAppend(const char* path, bool replace) {
  Close();
  return OpenWith(handle_, path,
                  O_WRONLY | O_APPEND | O_CREAT | (replace ? O_TRUNC : O_EXCL | O_NOFOLLOW));
}
bool File::OpenForReadShared(const char* path) {
  Close();
  return OpenWith(handle_, path, O_RDONLY);
}
bool File::OpenForReadExclusive(const char* path) {
  Close();
  return OpenWith(handle_, path, O_RDONLY);
}
bool File::OpenForWriteNewOrExisting(const char* path) {
  Close();
  // An existing file is opened without O_TRUNC, so its old bytes and length stay; a caller that
  // writes less must call Truncate.
  if (OpenWith(handle_, path, O_WRONLY | O_CREAT | O_EXCL)) return true;
  return OpenWith(handle_, path, O_WRONLY);
}
bool File::IsOpen() const { return handle_ >= 0; }
bool File::Size(std::uint64_t& size) const {
  struct stat st;
  if (fstat(static_cast<int>(handle_), &st) != 0) {
    SetFromErrno();
    return false;
  }
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}
namespace {

// Repeats a read or write call until `size` bytes have gone, the call fails (last error
// set) or, for a read, the file ends. `call(done)` moves the bytes from `done` on.
template <class Call>
bool TransferAll(std::uint32_t size, std::uint32_t& done, bool endStops, Call call) {
  // Reset first, so that on failure done tells how many bytes had moved before it.
  done = 0;
  while (done < size) {
    const ssize_t n = call(done);
    if (n < 0) {
      // A signal interrupted the call before any byte moved; repeat it from the same place.
      if (errno == EINTR) continue;
      SetFromErrno();
      return false;
    }
    // End of file is a success with a short count: asked for 10 bytes with 4 left, the calls
    // return 4 and then 0, and the result is true with done = 4.
    if (n == 0 && endStops) break;
    done += static_cast<std::uint32_t>(n);
  }
  return true;
}

}  // namespace

// True does not mean the buffer is full; callers that need every byte must compare done with size.
bool File::Read(void* buffer, std::uint32_t size, std::uint32_t& done) {
  auto* out = static_cast<unsigned char*>(buffer);
  const int fd = static_cast<int>(handle_);
  return TransferAll(size, done, true,
                     [&](std::uint32_t at) { return ::read(fd, out + at, size - at); });
}
bool File::Write(const void* data, std::uint32_t size, std::uint32_t& done) {
  const auto* in = static_cast<const unsigned char*>(data);
  const int fd = static_cast<int>(handle_);
  return TransferAll(size, done, false,
                     [&](std::uint32_t at) { return ::write(fd, in + at, size - at); });
}
// pread takes its own offset and leaves the file position alone, so several threads can read one
// File at once without upsetting each other.
bool File::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t& done) {
  auto* out = static_cast<unsigned char*>(buffer);
  const int fd = static_cast<int>(handle_);
  return TransferAll(size, done, true, [&](std::uint32_t at) {
    return ::pread(fd, out + at, size - at, static_cast<off_t>(offset + at));
  });
}
bool File::WriteAt(std::uint64_t offset, const void* data, std::uint32_t size,
                   std::uint32_t& done) {
  const auto* in = static_cast<const unsigned char*>(data);
  const int fd = static_cast<int>(handle_);
  return TransferAll(size, done, false, [&](std::uint32_t at) {
    return ::pwrite(fd, in + at, size - at, static_cast<off_t>(offset + at));
  });
}
// A position past the end is accepted and does not change the file's size by itself.
bool File::Seek(std::uint64_t offset) {
  if (lseek(static_cast<int>(handle_), static_cast<off_t>(offset), SEEK_SET) < 0) {
    SetFromErrno();
    return false;
  }
  return true;
}
bool File::Truncate() {
  // Moving by 0 from the current position just reads it. The file is cut there, so Seek to the
  // wanted length first; a position past the end lengthens the file instead.
  const off_t pos = lseek(static_cast<int>(handle_), 0, SEEK_CUR);
  if (pos < 0 || ftruncate(static_cast<int>(handle_), pos) != 0) {
    SetFromErrno();
    return false;
  }
  return true;
}
void File::Close() {
  if (handle_ >= 0) {
    ::close(static_cast<int>(handle_));
    // Marked as closed so that a second Close, or the destructor, does not close a number the
    // system may have given to another file since.
    handle_ = -1;
  }
}
// Takes ownership: the handle is closed by this object from now on, and whatever it held before is
// closed first.
void File::Adopt(std::intptr_t handle) {
  Close();
  handle_ = handle;
}

bool CreateFolder(const char* path) {
  const std::string native = NativePath(path);
  // Makes one level only: a missing parent fails, and so does a folder that exists already.
  if (::mkdir(native.c_str(), 0755) == 0) return true;
  SetFromErrno();
  return false;
}

namespace {
// Writes all of `data` to a standard stream; a stream that refuses it is given up on.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // An interrupted write is repeated; a short one goes on with the rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void WriteStandardOutput(const char* data, std::size_t size) { WriteAll(1, data, size); }

std::string OwnExecutablePath() {
  char buffer[PATH_MAX + 1] = {};
  const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  // readlink adds no terminator, so the length comes from n. A failure, as where /proc is not
  // mounted, gives empty text.
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  // An identity that is not known counts as a match, since it cannot prove the files different.
  // Callers may rely on false, but true can mean "cannot tell".
  return !a.known || !b.known || (a.volume == b.volume && a.index == b.index);
}

bool IdentifyPath(const char* path, FileIdentity& identity) {
  struct stat st {};
  // stat follows links, so a link has the identity of its target. On failure identity is left as
  // it was.
  if (::stat(posix::NativePath(path).c_str(), &st) != 0) return false;
  identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino), true};
  return true;
}

bool ListFolder(const char* path, std::vector<FolderItem>& items, FileIdentity* listed) {
  items.clear();
  // O_NOFOLLOW refuses a path whose last part is a link, so the listing does not wander into the
  // link's target.
  Descriptor folder(
      ::open(NativePath(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    SetFromErrno();
    return false;
  }
  const int fd = folder.get();
  Listing listing(folder);
  if (!listing.valid()) {
    SetFromErrno();
    return false;
  }
  struct stat self;
  // Asked of the open descriptor and not of the path, so the identity is that of the folder being
  // listed even if the path is renamed or replaced meanwhile.
  if (listed != nullptr && ::fstat(fd, &self) == 0) {
    *listed = FileIdentity{static_cast<std::uint64_t>(self.st_dev),
                           static_cast<std::uint64_t>(self.st_ino), true};
  }
  int error = 0;
  while (const char* name = listing.Next(error)) {
    struct stat st;
    // Links are described as themselves, not as their targets. An entry that cannot be examined
    // ends the listing with false, and items then holds only what came before it.
    if (::fstatat(listing.fd(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      SetFromErrno();
      return false;
    }
    // Pipes, sockets and devices stay kOther; anything but a regular file keeps size 0.
    FolderItem item{name, FolderItemKind::kOther, 0};
    item.identity = FileIdentity{static_cast<std::uint64_t>(st.st_dev),
                                 static_cast<std::uint64_t>(st.st_ino), true};
    if (S_ISLNK(st.st_mode)) {
      item.kind = FolderItemKind::kLink;
    } else if (S_ISDIR(st.st_mode)) {
      item.kind = FolderItemKind::kFolder;
    } else if (S_ISREG(st.st_mode)) {
      item.kind = FolderItemKind::kFile;
      item.size = static_cast<std::uint64_t>(st.st_size);
    }
    items.push_back(std::move(item));
  }
  // Next ends the loop both at the end of the folder and on an error; only error tells the two
  // apart.
  if (error != 0) {
    posix::SetLastErrorFromErrno(error);
    return false;
  }
  return true;
}

bool IsFolder(const char* path) {
  struct stat st;
  // lstat looks at the link itself, so a link to a folder is not a folder here.
  return ::lstat(NativePath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFile(const char* path) {
  if (::unlink(NativePath(path).c_str()) == 0) return true;
  SetFromErrno();
  return false;
}

bool RemoveEmptyFolder(const char* path) {
  if (::rmdir(NativePath(path).c_str()) == 0) return true;
  SetFromErrno();
  return false;
}

namespace {

// Every level of Remove keeps a folder open and uses stack, so the recursion needs a bound. The
// top is depth 0: level 1024 is still handled, 1025 is refused.
constexpr unsigned kMaxRemoveDepth = 1024;

// One removal of a tree: it goes on past a failure and keeps the first one.
class Removal {
 public:
  ErrorCode first() const { return first_; }
  // Returns false so that callers can record the cause and leave in one statement. Later failures
  // are mostly consequences, such as a parent that is not empty, and do not replace the first.
  bool Fail(ErrorCode code) {
    if (first_ == kErrorSuccess) first_ = code;
    return false;
  }
  bool FailFromErrno(int e) { return Fail(posix::FromErrno(e)); }

  // Removes `name` in the folder `parent` without following a link at any level: each
  // folder is entered through a descriptor opened with O_NOFOLLOW, and its entries are
  // removed relative to that descriptor. Below the top, an entry that is gone already
  // (someone else removed it meanwhile) is no failure.
  bool Remove(int parent, const char* name, unsigned depth) {
    if (depth > kMaxRemoveDepth) return Fail(kErrorFilenameExcedRange);
    const bool mayVanish = depth > 0;
    // Tried before anything else: it removes files, and links without touching their targets, so
    // only a real folder should get past it.
    if (::unlinkat(parent, name, 0) == 0) return true;
    // Saved because openat below overwrites errno.
    const int unlinkError = errno;
    if (unlinkError == ENOENT && mayVanish) return true;
    // On a folder, unlink reports EISDIR on Linux and EPERM by POSIX. Other codes are true
    // failures; EPERM may be one too, which the open below settles.
    if (unlinkError != EISDIR && unlinkError != EPERM) return FailFromErrno(unlinkError);
    Descriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) {
      if (errno == ENOENT && mayVanish) return true;
      // No folder after all: the unlink's refusal is the cause.
      return FailFromErrno(errno == ENOTDIR ? unlinkError : errno);
    }
    Listing listing(folder);
    if (!listing.valid()) return FailFromErrno(errno);
    bool ok = true;
    int error = 0;
    while (const char* entry = listing.Next(error)) {
      // A failed entry does not stop its siblings: as much as possible is removed.
      if (!Remove(listing.fd(), entry, depth + 1)) ok = false;
    }
    if (error != 0) ok = FailFromErrno(error);
    // Something is left inside, so removing the folder would fail as well.
    if (!ok) return false;
    if (::unlinkat(parent, name, AT_REMOVEDIR) == 0) return true;
    return errno == ENOENT && mayVanish ? true : FailFromErrno(errno);
  }

 private:
  ErrorCode first_ = kErrorSuccess;
};

// "/a/b//" is cut to "/a/b" and splits into folder "/a/" and name "b"; a plain "b" is looked up in
// ".". Keeping the slash in folder makes the parent of "/a" come out as "/" and not as empty text.
ErrorCode RemoveTreeAt(const char* path) {
  if (path == nullptr || path[0] == '\0') return kErrorInvalidParameter;
  std::string native = NativePath(path);
  while (native.size() > 1 && native.back() == '/') native.pop_back();
  const std::size_t slash = native.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : native.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
  // The root leaves an empty name. It is refused along with "." and "..", which would remove the
  // current folder or one above it.
  if (name.empty() || name == "." || name == "..") return kErrorAccessDenied;
  // Links in the parent part of the path are followed; only name and what lies under it are not.
  const Descriptor parent(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return posix::FromErrno(errno);
  Removal removal;
  removal.Remove(parent.get(), name.c_str(), 0);
  return removal.first();
}

}  // namespace

Result RemoveTree(const char* path) {
  const ErrorCode first = RemoveTreeAt(path);
  if (first == kErrorSuccess) return Success();
  // Set at the end, so the last error matches the Result and not some later step of the removal.
  tLastError = first;
  return Result::Failure(first, "Removing a folder tree");
}

bool StandardErrorIsTerminal() { return ::isatty(2) != 0; }

void WriteStandardError(const char* data, std::size_t size) { WriteAll(2, data, size); }

// A child's id needs no closing; Wait reaps it.
void Process::Wait() {
  if (native_ == 0) return;
  int status = 0;
  pid_t ended = -1;
  while ((ended = ::waitpid(static_cast<pid_t>(native_), &status, 0)) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and gets 128 plus the signal's number, as shells
  // do: SIGKILL, 9, gives 137.
  if (ended > 0) exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Once reaped, the id may be given to another process, so it must be forgotten or End could kill
  // a stranger.
  native_ = 0;
}

bool Process::ExitCode(std::uint32_t& code) const {
  // Negative means no result yet: Wait or End must have reaped the child first, as nothing here
  // polls it.
  if (exitCode_ < 0) return false;
  code = static_cast<std::uint32_t>(exitCode_);
  return true;
}

void Process::End() {
  if (native_ == 0) return;
  ::kill(static_cast<pid_t>(native_), SIGKILL);
  // The kill is not enough: the child stays a zombie until it is reaped, and this also records its
  // exit code.
  Wait();
}

// False tells the caller that the child is not tied to this process and has to be ended
// explicitly.
bool Process::EndWithThisProcess() { return false; }

// Only forgets the child, without ending or reaping it; call Wait or End first. An exit code
// already recorded can still be read.
void Process::Close() {
  native_ = 0;
  job_ = 0;
}

}  // namespace platform
