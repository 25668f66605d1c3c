// The thin platform layer: everything the portable modules need from the operating
// system. On Windows each operation is the Win32 call of the same job; on POSIX the
// same contract is kept so that the engine, the image model and the tools run and are
// tested natively. Error values are Win32 error codes on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// Win32 error codes used across the project (same numbers on every platform).
constexpr ErrorCode kErrorSuccess = 0;
constexpr ErrorCode kErrorFileNotFound = 2;
constexpr ErrorCode kErrorPathNotFound = 3;
constexpr ErrorCode kErrorAccessDenied = 5;
constexpr ErrorCode kErrorNotEnoughMemory = 8;
constexpr ErrorCode kErrorInvalidData = 13;
constexpr ErrorCode kErrorCrc = 23;  // ERROR_CRC: data that fails its check
constexpr ErrorCode kErrorWriteFault = 29;
constexpr ErrorCode kErrorReadFault = 30;
constexpr ErrorCode kErrorSharingViolation = 32;
constexpr ErrorCode kErrorHandleEof = 38;
constexpr ErrorCode kErrorInvalidParameter = 87;
constexpr ErrorCode kErrorDiskFull = 112;
constexpr ErrorCode kErrorInsufficientBuffer = 122;
constexpr ErrorCode kErrorDirNotEmpty = 145;
constexpr ErrorCode kErrorBadExeFormat = 193;
constexpr ErrorCode kErrorAlreadyExists = 183;
constexpr ErrorCode kErrorFilenameExcedRange = 206;
constexpr ErrorCode kErrorBadFileType = 222;
constexpr ErrorCode kErrorFileTooLarge = 223;
constexpr ErrorCode kErrorNoMoreItems = 259;
constexpr ErrorCode kErrorStoppedOnSymlink = 681;
constexpr ErrorCode kErrorArithmeticOverflow = 534;
constexpr ErrorCode kErrorCancelled = 1223;
constexpr ErrorCode kErrorAlreadyInitialized = 1247;  // a stub that is an installer already
constexpr ErrorCode kErrorEmpty = 4306;

// The calling thread's last-error value (GetLastError/SetLastError on Windows,
// a thread-local value elsewhere).
ErrorCode GetLastErrorCode();
void SetLastErrorCode(ErrorCode code);

// The system's text for an error code, without a trailing line end; empty when the
// system has none.
std::string ErrorText(ErrorCode code);

// "<operation> failed with error <code>: <system text>", the one wording of a failure for
// the modes and the tool to show; null `operation` stands for "The operation".
std::string FailureLine(ErrorCode code, const char* operation);

// A failure from the thread's last error, for a system call that just failed; a call that
// failed without setting one still yields a failure.
inline Result LastErrorResult(const char* what) {
  return Result::Failure(GetLastErrorCode(), what);
}

// Number of processors the process may run on (at least 1).
unsigned ProcessorCount();
// Milliseconds from a fixed moment, wrapping at 2^32: differences are durations.
std::uint32_t TickMilliseconds();

// An auto-reset event: Set releases one Wait and resets itself.
class AutoResetEvent {
 public:
  AutoResetEvent();
  ~AutoResetEvent();
  AutoResetEvent(const AutoResetEvent&) = delete;
  AutoResetEvent& operator=(const AutoResetEvent&) = delete;

  bool Create();  // unsignalled; false with the last error set on failure
  void Set();
  void Wait();  // no time limit
  // Waits at most `milliseconds`; true when the event was set (and is reset again).
  bool WaitFor(unsigned milliseconds);

 private:
  void* impl_;
};

// A first-in first-out packet queue between a producer and a pool of workers
// (an I/O completion port on Windows). A packet is a key and a pointer.
class WorkPort {
 public:
  WorkPort();
  ~WorkPort();
  WorkPort(const WorkPort&) = delete;
  WorkPort& operator=(const WorkPort&) = delete;

  bool Create(unsigned concurrency);
  bool Post(std::uintptr_t key, void* item);
  // Blocks until a packet is there. Returns false when no packet could be taken;
  // key and item are then left cleared.
  bool Take(std::uintptr_t& key, void*& item);

 private:
  void* impl_;
};

// A thread that runs at once; Join waits for it without a time limit.
using ThreadProc = std::uint32_t (*)(void* arg);

class Thread {
 public:
  Thread();
  ~Thread();  // joins a thread that is still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool Start(ThreadProc proc, void* arg);
  bool Running() const;
  void Join();
  void* NativeHandle() const { return impl_; }

 private:
  void* impl_;
};

// Waits for every started thread of the array (WaitForMultipleObjects, wait-all, on
// Windows) and releases them.
void JoinAll(Thread* threads, std::size_t count);

// A started program: owns its process (a process handle on Windows, a child's id
// elsewhere) and waits for it.
class Process {
 public:
  Process() = default;
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Takes ownership of a process the system started for us.
  void Adopt(std::intptr_t native);
  bool Started() const { return native_ != 0; }
  // Blocks until the program ends (no time limit); nothing when none was started.
  void Wait();
  // The exit code of a program that has ended; false while it runs or when none was started.
  bool ExitCode(std::uint32_t& code) const;
  // Ends the program at once (TerminateProcess, SIGKILL) and waits until it has ended, so
  // that it holds no file of ours any more; nothing when none was started.
  void End();
  // Ties the program to this process: when this one ends, however (killed too), the system
  // ends the program (a job object that kills what it holds when its last handle closes;
  // the program's own children break away and stay free). A program still running when
  // its owner lets go ends then too. False where the system refuses (before Windows 8, a
  // process that is in a job already); nothing on Linux.
  bool EndWithThisProcess();

 private:
  void Close();
  std::intptr_t native_ = 0;
  std::intptr_t job_ = 0;
  std::int64_t exitCode_ = -1;  // where the system forgets it once waited for (Linux)
};

// Page-granular, zero-filled, committed read-write memory (VirtualAlloc/mmap).
void* AllocatePages(std::size_t size);
void FreePages(void* block, std::size_t size);

// Owner of one block from AllocatePages.
class VirtualBlock {
 public:
  VirtualBlock() = default;
  ~VirtualBlock() { Reset(); }
  VirtualBlock(const VirtualBlock&) = delete;
  VirtualBlock& operator=(const VirtualBlock&) = delete;

  bool Allocate(std::size_t size) {
    Reset();
    data_ = static_cast<unsigned char*>(AllocatePages(size));
    size_ = data_ != nullptr ? size : 0;
    return data_ != nullptr;
  }
  void Reset() {
    if (data_ != nullptr) FreePages(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// A file opened by path. Paths are narrow texts; on POSIX a backslash is a separator.
class File {
 public:
  File();
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // CreateFileA(GENERIC_READ|GENERIC_WRITE, no sharing, CREATE_ALWAYS).
  bool CreateAlways(const char* path);
  // CreateFileA(GENERIC_READ, shared read and write, OPEN_EXISTING).
  bool OpenForReadShared(const char* path);
  // CreateFileA(GENERIC_READ, no sharing, OPEN_EXISTING).
  bool OpenForReadExclusive(const char* path);
  // Opens for writing with read/write sharing: CREATE_NEW, else OPEN_EXISTING.
  bool OpenForWriteNewOrExisting(const char* path);
  // Opens for appending only, readable and removable by others meanwhile: each Write
  // lands whole at the end, whichever thread makes it. `replace`: an existing file is
  // emptied; else one that exists fails.
  bool CreateForAppend(const char* path, bool replace);

  bool IsOpen() const;
  // 64-bit size of the open file; false with the last error set on failure.
  bool Size(std::uint64_t& size) const;
  // One read or write call; `done` receives the bytes moved.
  bool Read(void* buffer, std::uint32_t size, std::uint32_t& done);
  bool Write(const void* data, std::uint32_t size, std::uint32_t& done);
  bool Seek(std::uint64_t offset);
  // The same at `offset`, whatever the file position; several threads may use one file
  // this way at once (where the tool spools its encoders' output).
  bool ReadAt(std::uint64_t offset, void* buffer, std::uint32_t size, std::uint32_t& done);
  bool WriteAt(std::uint64_t offset, const void* data, std::uint32_t size, std::uint32_t& done);
  bool Truncate();  // end the file at the current position
  void Close();
  // Takes ownership of a system handle opened elsewhere in the platform layer.
  void Adopt(std::intptr_t handle);

 private:
  std::intptr_t handle_;
};

// CreateDirectoryA: false with kErrorAlreadyExists for an existing folder.
bool CreateFolder(const char* path);

// Writes bytes to the process's standard output as they are (no translation).
void WriteStandardOutput(const char* data, std::size_t size);

// Path of the running executable.
std::string OwnExecutablePath();

// Which file an item is (device and inode; volume serial and file index on Windows), so
// that a file opened later can be told apart from one swapped in under its name.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool known = false;  // false where the system gave none; such identities never differ
};
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// The identity of what `path` names, links followed; false when nothing is there or the
// system tells no identity.
bool IdentifyPath(const char* path, FileIdentity& identity);

// One item of a folder listing. A symbolic link (a reparse point on Windows) is reported
// as such and never followed.
enum class FolderItemKind { kFile, kFolder, kLink, kOther };
struct FolderItem {
  std::string name;
  FolderItemKind kind;
  std::uint64_t size;  // files only
  FileIdentity identity = {};
};

// The items of a folder, without "." and "..", in no particular order. The folder itself
// is opened without following a link at its last component; `listed` receives its
// identity.
bool ListFolder(const char* path, std::vector<FolderItem>& items, FileIdentity* listed = nullptr);

// True when the path names an existing folder (not a link to one).
bool IsFolder(const char* path);

// DeleteFileA: false with the last error set on failure.
bool RemoveFile(const char* path);

// RemoveDirectoryA: removes a folder only when it is empty (a link is removed itself);
// false with the last error set otherwise.
bool RemoveEmptyFolder(const char* path);

// Removes a file, or a folder with everything in it. A symbolic link, junction or other
// reparse point is removed itself and never entered, at any level; what an entry is, is
// read from the entry as opened, not from a path looked at earlier. Works for every path
// length the system accepts and refuses a drive's root. A failure carries the code of the
// first entry that could not be removed, and the rest is still removed; an entry inside
// the tree that someone else removed meanwhile is no failure (a missing top is).
Result RemoveTree(const char* path);

// Standard error, for progress and diagnostics of the tools.
bool StandardErrorIsTerminal();
void WriteStandardError(const char* data, std::size_t size);

}  // namespace platform
