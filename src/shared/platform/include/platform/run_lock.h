// A lock that one process of the user's session holds at a time, by name (a named mutex
// on Windows). Windows only: it orders runs of the stub against each other.
#pragma once

namespace platform {

class RunLock {
 public:
  RunLock() = default;
  ~RunLock();  // releases and closes
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // Waits, without a time limit, until no other process holds the lock of this name, and
  // takes it. A holder that ended without releasing it counts as gone. False (last error
  // set) when the lock cannot be made.
  bool Acquire(const char* name);

 private:
  void* handle_ = nullptr;
  bool held_ = false;
};

// Whether a named mutex of this name exists in the session now.
bool NamedMutexExists(const char* name);

// Waits until no named mutex of this name exists, looking every `pollMs` milliseconds.
void WaitUntilNamedMutexIsGone(const char* name, unsigned pollMs);

}  // namespace platform
