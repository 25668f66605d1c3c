#include "app/RunFolders.h"

#include <cstring>

#include "app/ModeOptions.h"
#include "contract/Contract.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace app {

namespace {

const char* const kInstallerFiles[] = {contract::kAnswerFile, contract::kPingListFile};

bool ChildPath(const std::string& folder, const char* name, char (&out)[kBaseFolderBuffer]) {
  std::memset(out, 0, sizeof(out));
  return platform::CombinePath(out, sizeof(out), folder.c_str(), name);
}

// Anything there, or a name that cannot even be built, counts as not the run's.
bool ChildExists(const std::string& folder, const char* name) {
  char path[kBaseFolderBuffer];
  return !ChildPath(folder, name, path) || KindOf(path) != platform::PathKind::kMissing;
}

// The removal decides from each opened entry and never enters a link. What cannot be
// removed stays; only the run's log is told.
void RemoveChild(const std::string& folder, const char* name, platform::Result& first) {
  char path[kBaseFolderBuffer];
  if (!ChildPath(folder, name, path)) return;
  const platform::Result removed = platform::RemoveTree(path);
  if (first && !removed) first = removed;
}

}  // namespace

platform::PathKind KindOf(const char* path) {
  platform::PathKind kind = platform::PathKind::kOther;
  return platform::ExaminePath(path, kind) ? kind : platform::PathKind::kOther;
}

std::vector<std::string> MissingParentFolders(const char* folder) {
  std::vector<std::string> missing;
  std::string path(folder);
  while (!path.empty() && platform::EndsWithSeparator(path.c_str())) path.pop_back();
  const char* text = path.c_str();
  for (const char* p = platform::FindSeparator(text); *p != '\0';
       p = platform::FindSeparator(p + 1)) {
    const std::string parent(text, static_cast<std::size_t>(p - text));
    // A root ("", "C:", the "\\server" of a share) is never the run's.
    if (parent.empty() || parent.back() == ':' || platform::IsSeparator(parent.back())) continue;
    if (!missing.empty() || KindOf(parent.c_str()) == platform::PathKind::kMissing) {
      missing.push_back(parent);
    }
  }
  return missing;
}

void RunFolders::Survey(const char* baseFolder, bool createdByRun) {
  baseFolder_ = baseFolder;
  surveyed_ = true;
  missingParents_.clear();
  if (createdByRun) {
    existed_ = false;
    return;
  }
  // A link to a folder given as the base folder is the user's: only what the run adds
  // below it goes.
  const platform::PathKind kind = KindOf(baseFolder[0] != '\0' ? baseFolder : ".");
  existed_ = kind == platform::PathKind::kFolder || kind == platform::PathKind::kLink;
  if (!existed_) {
    missingParents_ = MissingParentFolders(baseFolder);
    return;
  }
  for (unsigned slot = 0; slot < payload::kPayloadSlotCount; ++slot) {
    slotExisted_[slot] = ChildExists(baseFolder_, payload::kPayloadSlots[slot].dataName);
  }
  for (unsigned i = 0; i < 2; ++i) answerExisted_[i] = ChildExists(baseFolder_, kInstallerFiles[i]);
}

platform::Result RunFolders::RemoveWhatTheRunCreated() const {
  platform::Result first = platform::Success();
  if (!surveyed_) {
    // nothing of the base folder is known to be the run's
  } else if (!existed_) {
    first = platform::RemoveTree(baseFolder_.c_str());
  } else {
    for (unsigned slot = 0; slot < payload::kPayloadSlotCount; ++slot) {
      if (!slotExisted_[slot]) {
        RemoveChild(baseFolder_, payload::kPayloadSlots[slot].dataName, first);
      }
    }
    for (unsigned i = 0; i < 2; ++i) {
      if (!answerExisted_[i]) RemoveChild(baseFolder_, kInstallerFiles[i], first);
    }
  }
  // Innermost first; one that is not empty (someone else put something there meanwhile)
  // stays, and so do those around it.
  for (auto parent = missingParents_.rbegin(); parent != missingParents_.rend(); ++parent) {
    if (!platform::RemoveEmptyFolder(parent->c_str())) break;
  }
  if (!createdTemp_.empty()) static_cast<void>(platform::RemoveEmptyFolder(createdTemp_.c_str()));
  return first;
}

std::string RunFolders::WhatTheRunCreated() const {
  if (!surveyed_) return "nothing (the base folder was not looked at)";
  if (!existed_) return "the base folder " + baseFolder_;
  return "what the run added to " + baseFolder_;
}

}  // namespace app
