#include "ntdll_win32.h"

#include <atomic>

namespace platform {
namespace nt {

namespace {

template <class Fn>
Fn Entry(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

bool LookUp(Calls& calls) {
  HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr) return false;
  calls.createFile = Entry<CreateFileFn>(ntdll, "NtCreateFile");
  calls.setInformation = Entry<SetInformationFileFn>(ntdll, "NtSetInformationFile");
  calls.queryInformation = Entry<QueryInformationFileFn>(ntdll, "NtQueryInformationFile");
  calls.queryDirectory = Entry<QueryDirectoryFileFn>(ntdll, "NtQueryDirectoryFile");
  calls.toDosError = Entry<StatusToDosErrorFn>(ntdll, "RtlNtStatusToDosError");
  calls.writeFile = Entry<WriteFileFn>(ntdll, "NtWriteFile");
  if (calls.createFile != nullptr && calls.setInformation != nullptr &&
      calls.queryInformation != nullptr && calls.queryDirectory != nullptr &&
      calls.toDosError != nullptr && calls.writeFile != nullptr) {
    return true;
  }
  ::SetLastError(ERROR_PROC_NOT_FOUND);
  return false;
}

}  // namespace

bool Resolve(Calls& calls) {
  // The loaded ntdll gives every thread the same answers, so the first complete look-up
  // is kept: 0 none yet, 1 being kept, 2 kept. A caller that meets it being kept looks
  // up for itself.
  static Calls kept;
  static std::atomic<int> state{0};
  int seen = state.load(std::memory_order_acquire);
  if (seen == 2) {
    calls = kept;
    return true;
  }
  if (!LookUp(calls)) return false;
  if (seen == 0 && state.compare_exchange_strong(seen, 1, std::memory_order_acq_rel)) {
    kept = calls;
    state.store(2, std::memory_order_release);
  }
  return true;
}

}  // namespace nt
}  // namespace platform
