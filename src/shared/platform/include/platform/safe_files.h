// File operations for trees and files that someone else may change at the same time: a
// link is never followed where a name is looked up, a pipe or device is never opened as a
// file, and a finished output replaces the old one in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

enum class PathKind { kMissing, kFile, kFolder, kLink, kOther };

// What `path` itself is, a link at its last component not followed. False (last error
// set) when it cannot be examined; a missing item is kMissing and true.
bool ExaminePath(const char* path, PathKind& kind);

// What `path` leads to, links followed (never kLink): for input files that a vendor may
// keep as links. A dangling link is kMissing.
bool ExamineTarget(const char* path, PathKind& kind);

// Opens an existing regular file for reading. A link at the last component is refused
// (kErrorStoppedOnSymlink), and so is anything but a regular file (kErrorBadFileType),
// without waiting on a pipe or device. `identity` receives the open file's identity.
bool OpenRegularForRead(File& file, const char* path, FileIdentity& identity);

// Creates a new, empty file for writing (and reading back) in the folder of `path`, under a name
// made from it that no item has yet; `created` receives that name.
bool CreateTemporaryBeside(File& file, const char* path, std::string& created);

// Moves `from` to `to`, replacing a file that is there, in one step where the system can.
bool MoveIntoPlace(const char* from, const char* to);

// The folders that the last walk below a trusted prefix opened, kept open so that the
// next file in the same folder, or in one that shares the first folders of its path,
// starts where that walk can: a folder is reused only for the same name components under
// the same trusted prefix text, and every name after them is looked up as for a first
// walk. One per thread, never shared; it holds open folders until it is forgotten or
// destroyed (a folder held open may not go away at once when it is removed).
class HeldFolders;

class FolderWalk {
 public:
  FolderWalk() = default;
  ~FolderWalk() { Forget(); }
  FolderWalk(const FolderWalk&) = delete;
  FolderWalk& operator=(const FolderWalk&) = delete;

  // Closes the folders; the next walk opens the trusted prefix again.
  void Forget();

  // New files whose folder `held` holds are created from its handle, with no walk; null
  // stops that. `held` must be sealed and outlive the walk's use of it.
  void Share(const HeldFolders* held) { held_ = held; }

  // The folders that the last walk created, as the part of its path where they end: each
  // separator in [from, end) closes one. Empty when it created none; set also when it
  // failed after creating some, so that they can be removed again.
  struct Created {
    std::size_t from = 0;
    std::size_t end = 0;
  };
  Created LastCreated() const { return created_; }

 private:
  friend struct FolderWalkSteps;  // each system's walk
  friend class HeldFolders;
  struct Level {
    std::intptr_t handle;
    std::string name;     // empty for the trusted prefix
    bool listed = false;  // whether the system has been asked for this folder's listing
  };
  std::string prefix_;
  std::vector<Level> levels_;  // [0] the trusted prefix, then each folder below the last
  const HeldFolders* held_ = nullptr;
  Created created_;
};

// Folders held open by one thread for the walks of others, each by its path below one
// trusted prefix, so that a file in a folder visited before is created from that folder's
// handle instead of opening the folders above it again (contents laid out by likeness
// visit the folders of a tree over and over). Filled by one thread (Hold), then sealed;
// after that only read, by any number of threads. It holds open folders until it is
// forgotten or destroyed.
class HeldFolders {
 public:
  HeldFolders() = default;
  ~HeldFolders() { Forget(); }
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // Holds the last folder that `walk` opened, the folder of `path` (everything up to its
  // last separator), which CreateFoldersBeneath(path, trustedLength, walk) has just walked.
  // False when it is not held: a walk that did not end there, a system error, or as many
  // held as the system's limit on open handles allows.
  bool Hold(const char* path, std::size_t trustedLength, const FolderWalk& walk);
  // Readies the lookups; nothing is held after it.
  void Seal();
  void Forget();

 private:
  friend struct FolderWalkSteps;
  struct Folder {
    std::size_t at;      // its path in paths_: below the trusted prefix, up to and
    std::size_t length;  // including its last separator
    std::intptr_t handle;
  };
  // The held folder of `path` (its text up to the last separator), or null.
  const Folder* Find(const char* path, std::size_t trustedLength) const;
  // Each system's half: a second handle of an open folder, its closing, and how many
  // folders may be held.
  static bool Duplicate(std::intptr_t folder, std::intptr_t& copy);
  static void Close(std::intptr_t folder);
  static std::size_t Limit();

  std::string prefix_;
  std::string paths_;
  std::vector<Folder> folders_;
  std::unique_ptr<std::uint32_t[]> slots_;  // open addressing: folder index + 1, or 0
  std::size_t slotCount_ = 0;
  bool sealed_ = false;
};

// Creates the folders of `path` up to its last separator (backslash or slash), like
// package::CreateDirectoryPath, but those after the first `trustedLength` characters are
// looked up from the open folder above them without following links: a link, file, pipe
// or device in the way fails (kErrorStoppedOnSymlink, kErrorBadFileType, ...). The
// trusted prefix ends with a separator, or is empty for the current folder.
bool CreateFoldersBeneath(const char* path, std::size_t trustedLength);

// Creates the file `path` new, its folders after `trustedLength` looked up as above and
// not created. An existing regular file there is replaced by a new file (never written
// through); a link, folder, pipe or device there fails.
bool CreateNewFileBeneath(File& file, const char* path, std::size_t trustedLength);

// The same, starting from the folders that `walk` holds where their names match.
bool CreateFoldersBeneath(const char* path, std::size_t trustedLength, FolderWalk& walk);
bool CreateNewFileBeneath(File& file, const char* path, std::size_t trustedLength,
                          FolderWalk& walk);

// While one of these lives, an interrupt (Ctrl-C, a hang-up or termination request)
// removes `path` before the process ends as the signal would have ended it. Up to four
// live at once; beyond that a guard does nothing.
class RemoveOnInterrupt {
 public:
  explicit RemoveOnInterrupt(const std::string& path);
  ~RemoveOnInterrupt();
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;

 private:
  std::size_t slot_ = 0;  // 1-based; 0 when not armed
};

}  // namespace platform
