// A lock that one process of the user's session holds at a time, by name (a named mutex
// on Windows). Windows only: it orders runs of the stub against each other.
#pragma once

namespace platform {

enum class LockWait { kTaken, kBusy, kUnavailable };

class RunLock {
 public:
  RunLock() = default;
  ~RunLock();  // releases and closes
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Waits at most `timeoutMs` until no other process holds the lock of this name, and
  // takes it. A holder that ended without releasing it counts as gone. kBusy when another
  // holder kept it; kUnavailable (last error set) when the lock cannot be made.
  LockWait Acquire(const char* name, unsigned timeoutMs);

 private:
  void* handle_ = nullptr;
  bool held_ = false;
};

// Whether a named mutex of this name exists in the session now.
bool NamedMutexExists(const char* name);

// Waits at most `timeoutMs` until no named mutex of this name exists, looking every
// `pollMs` milliseconds; whether it is gone.
bool WaitUntilNamedMutexIsGone(const char* name, unsigned pollMs, unsigned timeoutMs);

}  // namespace platform
