// Shortcut repair: shortcuts on the desktops and in Quick Launch that point at the
// browser's programs under the previous program folder are repointed to the new one.
#pragma once

#include <string>
#include <vector>

namespace postinstall {

// Reads "csf" of section "config" from the answer file and, when it holds a valid
// "new;previous" rule, runs RepairShortcuts. Silent on every failure.
void ApplyShortcutRepairRule(const char* answerFilePath);

// Repairs every ".lnk" under the user's desktop, the common desktop and the user's Quick
// Launch folder, subfolders included. Initialises COM on the calling thread for the call.
void RepairShortcuts(const char* newFolder, const char* oldFolder);

// Appends the full path of every file under folder (which ends with a backslash), at
// any depth and depth first, whose extension equals extension byte for byte. Each folder
// is walked once, also when links lead to it more than once.
void CollectFilesByExtension(const char* folder, const char* extension,
                             std::vector<std::string>& files);

// Loads one shortcut and, when its target is one of the browser's programs under
// oldFolder (letter case ignored), points it under newFolder and saves it. Any other
// file is never written. COM must be initialised by the caller.
void RepairShortcutFile(const char* shortcutPath, const char* newFolder, const char* oldFolder);

}  // namespace postinstall
