// What an install run finds in its base folder before it extracts anything, so that
// afterwards it removes only what it created and reads only the files that its own
// installer program wrote.
#pragma once

#include <string>
#include <vector>

#include "payload/Slots.h"
#include "platform/result.h"
#include "platform/safe_files.h"

namespace app {

// What a path names now, its last component not followed: kMissing also when a folder on
// its way is missing; a path that cannot be examined counts as something there (kOther),
// which is never the run's to remove.
platform::PathKind KindOf(const char* path);

class RunFolders {
 public:
  // Looks at `baseFolder` as it is now. `createdByRun` says that the mode made the folder
  // itself a moment ago, so that all of it is the run's.
  void Survey(const char* baseFolder, bool createdByRun);

  // A user temporary folder that was missing and that the mode created for this run.
  void NoteCreatedTempFolder(const char* folder) { createdTemp_ = folder; }

  // Whether the run made the base folder, so that all of it is the run's.
  bool BaseFolderIsTheRuns() const { return !existed_; }

  // Whether the answer file and the ping list were absent when the run began: only then
  // can what is there afterwards be the run's installer's.
  bool AnswerFileIsNew() const { return !answerExisted_[0]; }
  bool PingListIsNew() const { return !answerExisted_[1]; }

  // Removes what the run created: the base folder whole when the run made it, otherwise
  // the slot folders and the installer's files that were not there before. Then the
  // parent folders that were missing and a temporary folder the run created, each only
  // when it is empty by now. Links are removed, never followed; a failure does not stop
  // the rest, and the first is returned for the run's log.
  platform::Result RemoveWhatTheRunCreated() const;
  // What that removes, in words, for the log.
  std::string WhatTheRunCreated() const;

 private:
  std::string baseFolder_;
  bool surveyed_ = false;  // nothing of a base folder is removed before it was looked at
  bool existed_ = false;
  bool slotExisted_[payload::kPayloadSlotCount] = {};
  bool answerExisted_[2] = {};
  std::vector<std::string> missingParents_;  // outermost first
  std::string createdTemp_;
};

// The folders on the way to `folder` that do not exist, outermost first; `folder` itself
// (with or without a trailing separator) is not one of them.
std::vector<std::string> MissingParentFolders(const char* folder);

}  // namespace app
