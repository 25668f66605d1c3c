// The post-install actions that install mode runs once the installer program has ended
// and before it deletes its base folder: the ping list is read, the browser start rule
// applied (with the shortcut repair) and the pings sent under a time limit.
#pragma once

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
void RunPostInstallActions(const char* baseFolder, PostInstallInputs inputs = {});

}  // namespace postinstall
