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
// removed stays; nobody is left to tell.
void Remove(const char* path) { static_cast<void>(platform::RemoveTree(path)); }

void RemoveChild(const std::string& folder, const char* name) {
  char path[kBaseFolderBuffer];
  if (ChildPath(folder, name, path)) Remove(path);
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

void RunFolders::RemoveWhatTheRunCreated() const {
  if (!surveyed_) {
    // nothing of the base folder is known to be the run's
  } else if (!existed_) {
    Remove(baseFolder_.c_str());
  } else {
    for (unsigned slot = 0; slot < payload::kPayloadSlotCount; ++slot) {
      if (!slotExisted_[slot]) RemoveChild(baseFolder_, payload::kPayloadSlots[slot].dataName);
    }
    for (unsigned i = 0; i < 2; ++i) {
      if (!answerExisted_[i]) RemoveChild(baseFolder_, kInstallerFiles[i]);
    }
  }
  // Innermost first; one that is not empty (someone else put something there meanwhile)
  // stays, and so do those around it.
  for (auto parent = missingParents_.rbegin(); parent != missingParents_.rend(); ++parent) {
    if (!platform::RemoveEmptyFolder(parent->c_str())) break;
  }
  if (!createdTemp_.empty()) static_cast<void>(platform::RemoveEmptyFolder(createdTemp_.c_str()));
}

}  // namespace app
