// Win32 side of the platform layer: each operation is the Win32 call of the same job.
#include <windows.h>

#include <cstring>

#include "ntdll_win32.h"
#include "platform/handles_win32.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/wide_win32.h"

namespace platform {

ErrorCode GetLastErrorCode() { return ::GetLastError(); }
void SetLastErrorCode(ErrorCode code) { ::SetLastError(code); }

std::string ErrorText(ErrorCode code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the
  // argument, hence the cast; LocalFree must release it. IGNORE_INSERTS leaves marks such as %1
  // alone, since no arguments are passed for them.
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&text),
      0, nullptr);
  // Stays empty for a code the system has no message for. System messages end in a line break,
  // which is trimmed below.
  std::string result;
  if (length != 0 && text != nullptr) result = Utf8Of(text, static_cast<int>(length));
  if (text != nullptr) ::LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}

unsigned ProcessorCount() {
  SYSTEM_INFO info;
  ::GetSystemInfo(&info);
  return info.dwNumberOfProcessors == 0 ? 1u : static_cast<unsigned>(info.dwNumberOfProcessors);
}

// Wraps to 0 after about 49.7 days; compare times by unsigned subtraction.
std::uint32_t TickMilliseconds() { return ::GetTickCount(); }

AutoResetEvent::AutoResetEvent() : impl_(nullptr) {}
AutoResetEvent::~AutoResetEvent() {
  if (impl_ != nullptr) ::CloseHandle(impl_);
}
bool AutoResetEvent::Create() {
  // The first FALSE makes the event reset itself when one waiter is released, the second starts it
  // unset. Failure is a null handle here, not INVALID_HANDLE_VALUE.
  impl_ = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
  return impl_ != nullptr;
}
// Setting an event that is already set changes nothing, so two calls before a wait release one
// waiter.
void AutoResetEvent::Set() { ::SetEvent(impl_); }
void AutoResetEvent::Wait() { ::WaitForSingleObject(impl_, INFINITE); }
bool AutoResetEvent::WaitFor(unsigned milliseconds) {
  // Anything but a signal, a timeout or a failed wait alike, is false.
  return ::WaitForSingleObject(impl_, milliseconds) == WAIT_OBJECT_0;
}

WorkPort::WorkPort() : impl_(nullptr) {}
WorkPort::~WorkPort() {
  if (impl_ != nullptr) ::CloseHandle(impl_);
}
bool WorkPort::Create(unsigned concurrency) {
  // INVALID_HANDLE_VALUE with no existing port makes a new port tied to no file; it serves purely
  // as a queue between threads. A concurrency of 0 means one running thread per processor.
  impl_ = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, concurrency);
  return impl_ != nullptr;
}
bool WorkPort::Post(std::uintptr_t key, void* item) {
  // The system hands the OVERLAPPED pointer through without looking at it, so it can carry any
  // pointer.
  return ::PostQueuedCompletionStatus(impl_, 0, key, static_cast<OVERLAPPED*>(item)) != FALSE;
}
bool WorkPort::Take(std::uintptr_t& key, void*& item) {
  DWORD bytes = 0;
  ULONG_PTR takenKey = 0;
  OVERLAPPED* overlapped = nullptr;
  key = 0;
  item = nullptr;
  const BOOL ok = ::GetQueuedCompletionStatus(impl_, &bytes, &takenKey, &overlapped, INFINITE);
  // False with an overlapped pointer would be a packet for a failed operation, which still counts
  // as taken. False without one means nothing was taken, as when the port is closed, and key and
  // item stay zero.
  if (!ok && overlapped == nullptr) return false;
  key = takenKey;
  item = overlapped;
  return true;
}

namespace {
struct ThreadStart {
  ThreadProc proc;
  void* arg;
};
DWORD WINAPI ThreadTrampoline(void* raw) {
  // Copied to the stack so the heap block can go before proc runs; the new thread owns that block
  // and nobody else frees it.
  ThreadStart start = *static_cast<ThreadStart*>(raw);
  ::HeapFree(::GetProcessHeap(), 0, raw);
  return start.proc(start.arg);
}
}  // namespace

Thread::Thread() : impl_(nullptr) {}
Thread::~Thread() { Join(); }
bool Thread::Start(ThreadProc proc, void* arg) {
  if (impl_ != nullptr) return false;
  auto* start = static_cast<ThreadStart*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(ThreadStart)));
  // HeapAlloc does not set the last error, so it is set by hand.
  if (start == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  start->proc = proc;
  start->arg = arg;
  impl_ = ::CreateThread(nullptr, 0, ThreadTrampoline, start, 0, nullptr);
  // No thread came to life to free start, so it is freed here. The null in impl_ leaves the object
  // ready for another Start.
  if (impl_ == nullptr) {
    ::HeapFree(::GetProcessHeap(), 0, start);
    return false;
  }
  return true;
}
// Tells whether a handle is held, which lasts until Join, and not whether proc is still running.
bool Thread::Running() const { return impl_ != nullptr; }
void Thread::Join() {
  if (impl_ == nullptr) return;
  ::WaitForSingleObject(impl_, INFINITE);
  ::CloseHandle(impl_);
  impl_ = nullptr;
}

void JoinAll(Thread* threads, std::size_t count) {
  // WaitForMultipleObjects takes at most MAXIMUM_WAIT_OBJECTS handles at once.
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  std::size_t done = 0;
  while (done < count) {
    DWORD n = 0;
    std::size_t first = done;
    // Takes the next batch: with 100 running threads and a limit of 64, the first round waits for
    // 64 and the second for 36.
    for (; done < count && n < MAXIMUM_WAIT_OBJECTS; ++done) {
      // Threads that were not started have no handle, and one bad handle would make the whole wait
      // fail.
      if (threads[done].Running()) {
        handles[n++] = threads[done].NativeHandle();
      }
    }
    if (n != 0) ::WaitForMultipleObjects(n, handles, TRUE, INFINITE);
    // These threads have ended, so Join returns at once and closes their handles; it does nothing
    // for those skipped above.
    for (std::size_t i = first; i < done; ++i) threads[i].Join();
  }
}

void* AllocatePages(std::size_t size) {
  // VirtualAlloc fails for a size of 0. MEM_COMMIT without an address also reserves the range, and
  // the pages start as zeros.
  if (size == 0) size = 1;
  return ::VirtualAlloc(nullptr, size, MEM_COMMIT, PAGE_READWRITE);
}
void FreePages(void* block, std::size_t) {
  // MEM_RELEASE frees the whole region and demands a size of 0, which is why the caller's size
  // goes unused.
  if (block != nullptr) ::VirtualFree(block, 0, MEM_RELEASE);
}

namespace {
HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
// The same value CreateFileW returns on failure, so its result can be stored in handle_ unchecked
// and still read as "not open".
const std::intptr_t kNoHandle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}  // namespace

File::File() : handle_(kNoHandle) {}
File::~File() { Close(); }
// The source gives up the handle, so that just one File closes it.
File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = kNoHandle; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kNoHandle;
  }
  return *this;
}

static bool OpenWith(std::intptr_t& handle, const char* path, DWORD access, DWORD share,
                     DWORD disposition) {
  HANDLE h = ::CreateFileW(WideText(path).get(), access, share, nullptr, disposition, 0, nullptr);
  handle = reinterpret_cast<std::intptr_t>(h);
  return h != INVALID_HANDLE_VALUE;
}

bool File::CreateAlways(const char* path) {
  Close();
  // A share mode of 0 keeps others from opening the file until it is closed.
  return OpenWith(handle_, path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS);
}
bool File::CreateForAppend(const char* path, bool replace) {
  Close();
  // FILE_APPEND_DATA without the general write right makes every write land at the end of the
  // file. CREATE_NEW fails if the name exists. Others may read, rename or delete the file
  // meanwhile, but not write to it.
  return OpenWith(handle_, path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  replace ? CREATE_ALWAYS : CREATE_NEW);
}
bool File::OpenForReadShared(const char* path) {
  Close();
  // Others may go on writing to the file while it is read, so its size can change between two
  // calls.
  return OpenWith(handle_, path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
}
bool File::OpenForReadExclusive(const char* path) {
  Close();
  return OpenWith(handle_, path, GENERIC_READ, 0, OPEN_EXISTING);
}
bool File::OpenForWriteNewOrExisting(const char* path) {
  Close();
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  // Creation is tried first; an existing file is then opened with its contents kept, so Truncate
  // is needed after writing less than it held.
  if (OpenWith(handle_, path, GENERIC_WRITE, share, CREATE_NEW)) return true;
  return OpenWith(handle_, path, GENERIC_WRITE, share, OPEN_EXISTING);
}
bool File::IsOpen() const { return handle_ != kNoHandle; }
bool File::Size(std::uint64_t& size) const {
  DWORD high = 0;
  const DWORD low = ::GetFileSize(AsHandle(handle_), &high);
  // 0xFFFFFFFF is also a valid low half: a file of 0x1FFFFFFFF bytes gives high = 1 and just that
  // low value. Only the last error tells it from a failure.
  if (low == INVALID_FILE_SIZE && ::GetLastError() != NO_ERROR) return false;
  size = (static_cast<std::uint64_t>(high) << 32) | low;
  return true;
}
// At the end of the file this succeeds with done = 0.
bool File::Read(void* buffer, std::uint32_t size, std::uint32_t& done) {
  DWORD n = 0;
  const BOOL ok = ::ReadFile(AsHandle(handle_), buffer, size, &n, nullptr);
  done = n;
  return ok != FALSE;
}
bool File::Write(const void* data, std::uint32_t size, std::uint32_t& done) {
  DWORD n = 0;
  const BOOL ok = ::WriteFile(AsHandle(handle_), data, size, &n, nullptr);
  done = n;
  return ok != FALSE;
}
namespace {
// Splits the offset into the two halves Win32 wants: 0x100000010 becomes Offset 0x10 and
// OffsetHigh 1.
OVERLAPPED At(std::uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}
}  // namespace
bool File::ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t& done) {
  OVERLAPPED at = At(offset);
  DWORD n = 0;
  const BOOL ok = ::ReadFile(AsHandle(handle_), buffer, size, &n, &at);
  done = n;
  // With a position given, ReadFile reports a start at or past the end as an error, where Read
  // just gets 0 bytes. Taking it as success with done = 0 makes both behave alike.
  return ok != FALSE || ::GetLastError() == ERROR_HANDLE_EOF;
}
// Straight to the system call: WriteFile with a position passes its OVERLAPPED on as a
// completion context, which costs Wine a server request per write to look for a port
// that no file of ours has. The handles are synchronous, so the call returns done.
bool File::WriteAt(std::uint64_t offset, const void* data, std::uint32_t size,
                   std::uint32_t& done) {
  // Set before anything can fail, so a failed call reports no bytes.
  done = 0;
  nt::Calls nt;
  if (!nt::Resolve(nt)) return false;
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(offset);
  nt::IoStatus io = {};
  const LONG status =
      nt.writeFile(AsHandle(handle_), nullptr, nullptr, nullptr, &io, data, size, &at, nullptr);
  // NTSTATUS values below zero are errors; the others count as success.
  if (status < 0) return nt.Fail(status);
  done = static_cast<std::uint32_t>(io.information);
  return true;
}
bool File::Seek(std::uint64_t offset) {
  LONG high = static_cast<LONG>(offset >> 32);
  const DWORD low = ::SetFilePointer(AsHandle(handle_), static_cast<LONG>(offset & 0xFFFFFFFFu),
                                     &high, FILE_BEGIN);
  // As with Size, 0xFFFFFFFF can be the true low half of the new position, so the last error
  // decides.
  return !(low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR);
}
// Cuts or lengthens the file to the current position; Seek there first.
bool File::Truncate() { return ::SetEndOfFile(AsHandle(handle_)) != FALSE; }
void File::Close() {
  if (handle_ != kNoHandle) {
    ::CloseHandle(AsHandle(handle_));
    handle_ = kNoHandle;
  }
}
// The File owns the handle from here on and closes it; the one it held before is closed first.
void File::Adopt(std::intptr_t handle) {
  Close();
  handle_ = handle;
}

bool CreateFolder(const char* path) {
  return ::CreateDirectoryW(WideText(path).get(), nullptr) != FALSE;
}

void WriteStandardOutput(const char* data, std::size_t size) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  // A program without a console may have no standard output at all; the text is then dropped
  // silently.
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(out, data, static_cast<DWORD>(size), &written, nullptr);
}

std::string OwnExecutablePath() {
  wchar_t buffer[kPathBuffer] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, buffer, kPathBuffer);
  // A result that fills the whole buffer has been cut, so it is turned down: callers get the full
  // path or empty text.
  return n != 0 && n < kPathBuffer ? Utf8Of(buffer, static_cast<int>(n)) : std::string();
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  // Without both identities the files cannot be told apart, so the answer is true; only false is
  // certain.
  return !a.known || !b.known || (a.volume == b.volume && a.index == b.index);
}

bool IdentifyPath(const char* path, FileIdentity& identity) {
  // Access 0 asks only for information, so the file need not be readable, and full sharing avoids
  // clashes with others who have it open. FILE_FLAG_BACKUP_SEMANTICS is required for opening a
  // folder.
  HANDLE h =
      ::CreateFileW(WideText(path).get(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  const bool known = ::GetFileInformationByHandle(h, &info) != FALSE;
  ::CloseHandle(h);
  if (!known) return false;
  identity = FileIdentity{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
  return true;
}

// Find data carries no file index, so listed items have no identity here.
bool ListFolder(const char* path, std::vector<FolderItem>& items, FileIdentity* listed) {
  items.clear();
  if (listed != nullptr) *listed = FileIdentity{};
  std::string pattern(path);
  // "C:\a" becomes "C:\a\*". An empty path gets no separator, as "\*" would list the root of the
  // drive and not the current folder.
  if (!pattern.empty() && !EndsWithSeparator(pattern.c_str())) pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAW data;
  const FindHandle find(::FindFirstFileW(WideText(pattern.c_str()).get(), &data));
  if (!find.valid()) return false;
  do {
    // In a do loop, continue goes to the condition, so the next entry is still fetched.
    if (std::wcscmp(data.cFileName, L".") == 0 || std::wcscmp(data.cFileName, L"..") == 0) continue;
    FolderItem item{Utf8Of(data.cFileName), FolderItemKind::kOther, 0};
    // Tested before the folder bit, because a junction or folder link carries both; taken as a
    // folder, it could lead a recursive caller out of the tree.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      item.kind = FolderItemKind::kLink;
    } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      item.kind = FolderItemKind::kFolder;
    } else {
      item.kind = FolderItemKind::kFile;
      item.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
    items.push_back(std::move(item));
  } while (::FindNextFileW(find.get(), &data));
  // FindNextFileW returns false at the end and on errors alike; only ERROR_NO_MORE_FILES means
  // that the list is complete.
  return ::GetLastError() == ERROR_NO_MORE_FILES;
}

bool IsFolder(const char* path) {
  const DWORD attributes = ::GetFileAttributesW(WideText(path).get());
  // The call's failure value has all bits set and must be ruled out before the bits are read. A
  // junction or folder link is not counted as a folder.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool RemoveFile(const char* path) { return ::DeleteFileW(WideText(path).get()) != FALSE; }

bool RemoveEmptyFolder(const char* path) {
  return ::RemoveDirectoryW(WideText(path).get()) != FALSE;
}

bool StandardErrorIsTerminal() {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  // GetConsoleMode works only on a console handle, so it fails when the stream goes to a file or
  // pipe.
  return err != nullptr && err != INVALID_HANDLE_VALUE && ::GetConsoleMode(err, &mode) != FALSE;
}

void WriteStandardError(const char* data, std::size_t size) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(err, data, static_cast<DWORD>(size), &written, nullptr);
}

void Process::Wait() {
  // The handle stays open after the wait, since ExitCode still needs it.
  if (native_ != 0) ::WaitForSingleObject(reinterpret_cast<HANDLE>(native_), INFINITE);
}

bool Process::ExitCode(std::uint32_t& code) const {
  DWORD exit = 0;
  if (native_ == 0 || !::GetExitCodeProcess(reinterpret_cast<HANDLE>(native_), &exit) ||
      exit == STILL_ACTIVE) {
    return false;
  }
  code = exit;
  return true;
}

void Process::End() {
  if (native_ == 0) return;
  // A program that has ended already refuses; the wait below is then immediate.
  ::TerminateProcess(reinterpret_cast<HANDLE>(native_), 1);
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(native_), INFINITE);
}

bool Process::EndWithThisProcess() {
  // A second call keeps the job already made and reports success; without a child there is nothing
  // to tie.
  if (native_ == 0 || job_ != 0) return job_ != 0;
  HANDLE job = ::CreateJobObjectA(nullptr, nullptr);
  if (job == nullptr) return false;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  std::memset(&limits, 0, sizeof(limits));
  // The job ends its program when its last handle closes, which Windows also does when this
  // process dies in any way. Silent breakaway keeps programs started by the child out of the job,
  // so they live on.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits)) ||
      !::AssignProcessToJobObject(job, reinterpret_cast<HANDLE>(native_))) {
    ::CloseHandle(job);
    return false;
  }
  // The handle must be kept: closing it here would end the child at once.
  job_ = reinterpret_cast<std::intptr_t>(job);
  return true;
}

// Closing the job ends a tied child that is still running, so Wait first if it should finish; an
// untied child runs on. Read the exit code before this, as it needs the process handle.
void Process::Close() {
  if (native_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
  native_ = 0;
  if (job_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(job_));
  job_ = 0;
}

}  // namespace platform
