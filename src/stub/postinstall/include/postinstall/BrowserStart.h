// The browser start rule: the answer file "StartCorvida.ini" says whether, and with
// which command line, the freshly installed browser is started. The outcome of a
// bounded wait for the browser is appended to every ping address.
#pragma once

#include <cstdint>

#include "postinstall/PingList.h"

namespace postinstall {

// Longest wait for the browser to set its data-init event or to exit.
constexpr unsigned long kBrowserWaitMs = 10000;

// Reads "RunCorvidaPath" from the answer file in baseFolder. "NotStartCorvida" (the
// default) runs the shortcut repair alone. Any other value is started as a command line;
// when that succeeds the shortcut repair runs, then WaitForBrowserStart.
struct BrowserStartOutcome {
  bool asked = false;       // the answer file named a command line
  bool started = false;     // and it started
  std::int32_t result = 0;  // then the wait's result
};
BrowserStartOutcome ApplyBrowserStartRule(const char* baseFolder, PingList& pings);

// Waits up to kBrowserWaitMs for the process (first) or the event (second, may be null)
// and appends "&css=" and the wait's result in signed decimal to every entry: 0 process
// ended, 1 event set, 258 time-out, -1 the wait failed.
std::int32_t WaitForBrowserStart(void* process, void* event, PingList& pings);

}  // namespace postinstall
