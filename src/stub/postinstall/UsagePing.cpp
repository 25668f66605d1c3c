#include "postinstall/UsagePing.h"

#include <windows.h>

#include "platform/handles_win32.h"
#include "platform/system_library.h"

namespace postinstall {

namespace {

constexpr long kOpen = 0;
constexpr long kRequesting = 1;
constexpr long kClosed = 2;

// The WinINet calls the ping needs, with the library's own signatures.
using InternetHandle = void*;
using InternetOpenAFn = InternetHandle(WINAPI*)(const char*, DWORD, const char*, const char*,
                                                DWORD);
using InternetOpenUrlAFn = InternetHandle(WINAPI*)(InternetHandle, const char*, const char*, DWORD,
                                                   DWORD, DWORD_PTR);
using InternetCloseHandleFn = BOOL(WINAPI*)(InternetHandle);

constexpr DWORD kOpenTypePreconfig = 0;  // INTERNET_OPEN_TYPE_PRECONFIG
// INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_NO_UI | INTERNET_FLAG_PRAGMA_NOCACHE
constexpr DWORD kRequestFlags = 0x00400000 | 0x00000200 | 0x00000100;

class WinInet {
 public:
  bool Load() {
    if (!library_.Load("wininet.dll")) return false;
    open_ = reinterpret_cast<InternetOpenAFn>(library_.Symbol("InternetOpenA"));
    openUrl_ = reinterpret_cast<InternetOpenUrlAFn>(library_.Symbol("InternetOpenUrlA"));
    close_ = reinterpret_cast<InternetCloseHandleFn>(library_.Symbol("InternetCloseHandle"));
    return open_ != nullptr && openUrl_ != nullptr && close_ != nullptr;
  }

  // One request on a root handle of its own; the answer and its status are not read.
  void Ping(const char* address) const {
    const Owned root(open_(nullptr, kOpenTypePreconfig, nullptr, nullptr, 0), close_);
    if (!root) return;
    // Closed before the root, as the library wants.
    const Owned request(openUrl_(root.get(), address, nullptr, 0, kRequestFlags, 0), close_);
  }

 private:
  using Owned = platform::LibraryHandle<InternetHandle, InternetCloseHandleFn>;

  platform::SystemLibrary library_;
  InternetOpenAFn open_ = nullptr;
  InternetOpenUrlAFn openUrl_ = nullptr;
  InternetCloseHandleFn close_ = nullptr;
};

}  // namespace

bool PingGate::TryBeginRequest() {
  return InterlockedCompareExchange(&state_, kRequesting, kOpen) == kOpen;
}

void PingGate::EndRequest() { InterlockedCompareExchange(&state_, kOpen, kRequesting); }

void PingGate::Close() { InterlockedExchange(&state_, kClosed); }

unsigned long SendPings(const PingList& pings, PingGate& gate) {
  bool any = false;
  for (const std::string& ping : pings) any = any || IsPingAddress(ping);
  // A list without an address never touches the network library.
  if (!any) return 0;
  WinInet wininet;
  if (!wininet.Load()) return 0;
  for (const std::string& ping : pings) {
    if (!IsPingAddress(ping)) continue;
    // Taken right before each request, so that none starts once the limit is over.
    if (!gate.TryBeginRequest()) break;
    wininet.Ping(ping.c_str());
    gate.EndRequest();
  }
  return 0;
}

}  // namespace postinstall
