// The post-install actions that install mode runs once the installer program has ended
// and before it deletes its base folder: the ping list is read, the browser start rule
// applied (with the shortcut repair) and the pings sent under a time limit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace postinstall {

// Longest wait for the ping thread; after it the coordinator goes on without it.
constexpr unsigned long kPingLimitMs = 10000;

// baseFolder is the folder the payload was unpacked into, where the installer program
// leaves "StartCorvida.ini" and "log.txt". Reports nothing and fails silently. On systems
// other than Windows there is no browser, shortcut or WinINet, and it does nothing.
// `inputs` says which of the two files may be read: one that was there before the
// installer program ran is not its answer and is left unread.
struct PostInstallInputs {
  bool answerFile = true;
  bool pingList = true;
};
// What the actions did, for the run's log. Ping addresses are kept without their query,
// which may carry what identifies the user.
struct PostInstallReport {
  std::vector<std::string> pingTargets;  // the list read, each address up to its '?'
  bool answerFile = false;               // the answer file was read
  bool browserAsked = false;
  bool browserStarted = false;
  std::int32_t browserResult = 0;  // the wait's result, added to every ping
  bool pingsEnded = false;         // the ping thread ended within kPingLimitMs
};
void RunPostInstallActions(const char* baseFolder, PostInstallInputs inputs = {},
                           PostInstallReport* report = nullptr);

}  // namespace postinstall
