// The mark of a live install run in its Temp_<tick> folder, so that a later run can tell
// a folder that a killed run left behind from one that a run still uses, or one that is
// not a run's at all. The mark is a file that the run holds open, shared with no one,
// until it ends; the system closes it when the run ends in any way. Windows only.
#pragma once

#include "platform/handles_win32.h"

namespace app {

class RunMark {
 public:
  // Creates the mark in `baseFolder` (ending in a separator) and holds it. False when it
  // cannot be made: the run goes on unmarked, and its folder is never taken as abandoned.
  bool Place(const char* baseFolder);
  // Lets go of it, so that the run's own removal can take it with the folder.
  void Lift() { file_.Reset(); }

 private:
  platform::UniqueHandle file_;
};

// Removes the folders Temp_<number> in `tempFolder` (ending in a separator) that hold a
// mark no run holds any more, through the removal that never follows links. Folders
// without the mark, with a mark still held, and links stay.
void RemoveAbandonedRunFolders(const char* tempFolder);

}  // namespace app
