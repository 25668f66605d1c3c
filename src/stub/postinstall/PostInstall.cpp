#include "postinstall/PostInstall.h"

#include <windows.h>

#include <memory>
#include <new>

#include "platform/guard.h"
#include "platform/handles_win32.h"
#include "postinstall/BrowserStart.h"
#include "postinstall/PingList.h"
#include "postinstall/UsagePing.h"

namespace postinstall {

namespace {

// What the ping thread reads. Once the coordinator gives up waiting, the thread may
// still be inside a request, so this block is then left alive until the process ends.
struct PingRun {
  PingList pings;
  PingGate gate;
};

DWORD WINAPI PingThread(void* arg) {
  PingRun* run = static_cast<PingRun*>(arg);
  // Whatever escapes (where the build has exceptions) ends the pings, not the process.
  return platform::GuardedCall(
      [run] { return static_cast<DWORD>(SendPings(run->pings, run->gate)); },
      static_cast<DWORD>(1));
}

// The thread is not terminated when the limit is over: that could leave the heap's or
// WinINet's locks held by a dead thread. The gate keeps it from starting another request.
// True when the thread ended within the limit.
bool SendPingsWithinLimit(std::unique_ptr<PingRun> run) {
  platform::UniqueHandle thread(CreateThread(nullptr, 0, PingThread, run.get(), 0, nullptr));
  if (!thread.valid()) return false;
  if (WaitForSingleObject(thread.get(), kPingLimitMs) == WAIT_OBJECT_0) return true;
  // Timed out, or the wait failed and the thread may still run: either way it must not
  // start another request nor lose the list under its feet.
  run->gate.Close();
  run.release();  // deliberately kept until the process ends; see above
  return false;
}

}  // namespace

void RunPostInstallActions(const char* baseFolder, PostInstallInputs inputs,
                           PostInstallReport* report) {
  if (baseFolder == nullptr) return;
  std::unique_ptr<PingRun> run(new (std::nothrow) PingRun);
  if (!run) return;
  PostInstallReport none;
  PostInstallReport& said = report != nullptr ? *report : none;
  // Out of memory in a step (where the build has exceptions) ends that step; the pings
  // read so far are still sent.
  platform::GuardedCall(
      [&] {
        if (inputs.pingList) ReadPingList(baseFolder, run->pings);
        if (report != nullptr) {
          for (const std::string& ping : run->pings) said.pingTargets.push_back(WithoutQuery(ping));
        }
        // Unread, the answer file counts as missing: no start, no shortcut repair.
        if (inputs.answerFile) {
          said.answerFile = true;
          const BrowserStartOutcome browser = ApplyBrowserStartRule(baseFolder, run->pings);
          said.browserAsked = browser.asked;
          said.browserStarted = browser.started;
          said.browserResult = browser.result;
        }
        return true;
      },
      false);
  said.pingsEnded = SendPingsWithinLimit(std::move(run));
}

}  // namespace postinstall
