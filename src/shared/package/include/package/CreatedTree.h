// What one unpacking creates under its target folder: the file slots, the folders, their
// creation, the first failure in entry order and the roll-back. It owns the captured entry
// table and names, so that it can name what it created after the engine has ended; a
// caller that unpacks more than one package keeps each tree until all have succeeded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "platform/platform.h"
#include "platform/result.h"
#include "platform/safe_files.h"

namespace package {

// The folder a package is unpacked under, ending with a separator. Its first `trusted`
// characters are the caller's and are entered as they are; the rest (the package's own
// folder and everything in it) is entered without following a link that someone else
// left there.
struct TargetFolder {
  const char* path = nullptr;
  std::size_t trusted = 0;
};

// A bare path's target: its last component is the package's own.
TargetFolder TargetOf(const char* path);

// One file entry as the workers write it. A file that lies inside one chunk (its owner)
// is created, written and closed by that chunk's worker; one that spans chunks, and an
// empty one, is created on the calling thread before the chunks are decoded, and the
// worker that finishes the last of its parts closes it.
struct FileSlot {
  std::uint32_t entry = 0;
  std::uint32_t nameOffset = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t owner = kChunkCount;  // kChunkCount: shared by the chunks it spans
  std::atomic<std::int32_t> partsLeft{0};
  platform::File file;
  bool created = false;  // by this call; set by the thread that created it
  platform::ErrorCode createError = platform::kErrorSuccess;
  platform::ErrorCode writeError[kChunkCount] = {};  // each chunk's worker writes its own
};

class CreatedTree {
 public:
  // Out of line: the trees that callers hold cost them a call, not the inlined members.
  explicit CreatedTree(std::uint64_t keptReserve = kKeptChunkReserve);
  ~CreatedTree();
  CreatedTree(const CreatedTree&) = delete;
  CreatedTree& operator=(const CreatedTree&) = delete;

  StructureCapture& capture() { return capture_; }
  const TargetFolder& target() const { return target_; }

  // The slots (sorted by start) and path room for the entries of a reader whose table
  // has passed; false when memory cannot be had.
  bool Prepare(const PackageReader& reader, const TargetFolder& target);
  std::uint32_t FileCount() const { return fileCount_; }
  FileSlot& Slot(std::uint32_t j) { return files_[j]; }
  std::size_t PathRoom() const { return pathRoom_; }

  // The target folder, the folders and the files that the calling thread opens (shared
  // and empty ones), in entry order; the folders created are held for the workers' walks.
  // False when memory cannot be had.
  bool CreateEntries();
  const platform::HeldFolders& held() const { return held_; }
  // Creates an owned file on a worker, into `path` (PathRoom() characters) through `walk`.
  void CreateOwned(FileSlot& file, char* path, platform::FolderWalk& walk) const;
  // Chunk `chunk`'s bytes of `file` at `offset`; the first failure stays in the slot.
  static void WriteTo(FileSlot& file, std::uint32_t chunk, std::uint64_t offset,
                      const std::uint8_t* data, std::size_t size);
  // The file's part in `chunk` is written: the last part closes it.
  static void FinishPart(FileSlot& file, std::uint32_t chunk);
  // Once the workers have ended: every file closed and no folder held any longer.
  void Settle();

  // The error of the first entry, in entry order, that could not be created or written.
  platform::Result FirstFailure() const;
  // Removes what this tree created, files first, then the folders, the deepest first;
  // what was there before stays. Nothing is removed a second time.
  void RemoveCreated();

 private:
  struct CreatedFolder {
    std::uint32_t entry;  // kNoEntry: a prefix of the target folder itself
    std::uint32_t length;
  };
  static constexpr std::uint32_t kNoEntry = 0xFFFFFFFFu;

  bool PathOf(std::uint32_t nameOffset, char* path) const;
  void NoteMissingTargetFolders(char* path);
  void NoteWalkCreated(std::uint32_t entry, const char* path);
  void CreateFolderEntry(std::uint32_t entry, char* path);

  StructureCapture capture_;
  TargetFolder target_{};
  std::size_t targetLength_ = 0;
  std::unique_ptr<FileSlot[]> files_;  // by start
  std::uint32_t fileCount_ = 0;
  std::uint32_t entryCount_ = 0;
  std::unique_ptr<CreatedFolder[]> folders_;
  std::uint32_t folderCount_ = 0;
  std::uint32_t folderRoom_ = 0;
  std::uint32_t firstFailedEntry_ = kNoEntry;  // a folder's, found while creating
  platform::ErrorCode firstError_ = platform::kErrorSuccess;
  // Two paths: one for the entries as they are created (the target folder's probe
  // first), and the target folder's own copy.
  std::unique_ptr<char[]> path_;
  std::size_t pathRoom_ = 0;
  platform::FolderWalk walk_;     // the calling thread's
  platform::HeldFolders held_;    // the folders it created, for the workers' files
};

}  // namespace package
