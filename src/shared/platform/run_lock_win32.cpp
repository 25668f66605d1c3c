/*
 * Takes a named mutex with a time limit and reports or waits on the existence of one by name. The
 * handle outlives a timed-out wait, so a later Acquire waits again on the same mutex, whatever
 * name it is given.
 */
#include <windows.h>

#include "platform/run_lock.h"

namespace platform {

RunLock::~RunLock() {
  if (handle_ == nullptr) return;
  if (held_) ::ReleaseMutex(static_cast<HANDLE>(handle_));
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

LockWait RunLock::Acquire(const char* name, unsigned timeoutMs) {
  if (handle_ == nullptr) {
    HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) return LockWait::kUnavailable;
    handle_ = mutex;
  }
  if (held_) return LockWait::kTaken;
  const DWORD waited = ::WaitForSingleObject(static_cast<HANDLE>(handle_), timeoutMs);
  // An abandoned mutex is owned too, so it needs the same release.
  held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  if (held_) return LockWait::kTaken;
  return waited == WAIT_TIMEOUT ? LockWait::kBusy : LockWait::kUnavailable;
}

bool NamedMutexExists(const char* name) {
  HANDLE mutex = ::OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (mutex != nullptr) {
    ::CloseHandle(mutex);
    return true;
  }
  // An object of that name that we may not open still exists.
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool WaitUntilNamedMutexIsGone(const char* name, unsigned pollMs, unsigned timeoutMs) {
  const DWORD began = ::GetTickCount();
  while (NamedMutexExists(name)) {
    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
    if (::GetTickCount() - began >= timeoutMs) return false;
    ::Sleep(pollMs);
  }
  return true;
}

}  // namespace platform
