#include <windows.h>

#include "platform/run_lock.h"

namespace platform {

RunLock::~RunLock() {
  if (handle_ == nullptr) return;
  if (held_) ::ReleaseMutex(static_cast<HANDLE>(handle_));
  ::CloseHandle(static_cast<HANDLE>(handle_));
}

bool RunLock::Acquire(const char* name) {
  if (handle_ != nullptr) return held_;
  HANDLE mutex = ::CreateMutexA(nullptr, FALSE, name);
  if (mutex == nullptr) return false;
  handle_ = mutex;
  const DWORD waited = ::WaitForSingleObject(mutex, INFINITE);
  held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  return held_;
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

void WaitUntilNamedMutexIsGone(const char* name, unsigned pollMs) {
  while (NamedMutexExists(name)) ::Sleep(pollMs);
}

}  // namespace platform
