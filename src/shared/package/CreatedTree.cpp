#include "package/CreatedTree.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "package/UnpackPackage.h"
#include "platform/paths.h"

namespace package {

namespace {

using platform::ErrorCode;

ErrorCode LastErrorOr(ErrorCode fallback) {
  const ErrorCode e = platform::GetLastErrorCode();
  return e != platform::kErrorSuccess ? e : fallback;
}

std::uint32_t SeparatorsIn(const char* text) {
  std::uint32_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) n += platform::IsSeparator(*p) ? 1 : 0;
  return n;
}

// A file entry's place in the stream, sorted before the slots are filled (a slot holds
// an atomic count and cannot be moved).
struct Placed {
  std::uint32_t entry;
  std::uint32_t nameOffset;
  std::uint64_t start;
  std::uint64_t end;
};

}  // namespace

CreatedTree::CreatedTree(std::uint64_t keptReserve) : capture_(keptReserve) {}
CreatedTree::~CreatedTree() = default;

TargetFolder TargetOf(const char* path) {
  TargetFolder target{path, 0};
  for (const char* p = path;; ++p) {
    const char* separator = platform::FindSeparator(p);
    if (separator != p) target.trusted = static_cast<std::size_t>(p - path);
    if (*separator == '\0') return target;
    p = separator;
  }
}

// The name's zero byte lies inside its window and its length within the longest name:
// the table's checks passed.
bool CreatedTree::PathOf(std::uint32_t nameOffset, char* path) const {
  EntryRecord entry{};
  entry.nameOffset = nameOffset;
  const platform::ByteView name = capture_.NameWindow(entry);
  if (name.empty()) return false;
  std::memcpy(path, target_.path, targetLength_);
  std::strcpy(path + targetLength_, reinterpret_cast<const char*>(name.data()));
  return true;
}

bool CreatedTree::Prepare(const PackageReader& reader, const TargetFolder& target) {
  target_ = target;
  targetLength_ = std::strlen(target.path);
  const PackageLayout& layout = reader.layout();
  const platform::ByteView table = capture_.Table();
  entryCount_ = layout.header.entryCount;
  fileCount_ = layout.header.fileCount;
  pathRoom_ = targetLength_ + reader.LongestName() + 1;
  path_.reset(new (std::nothrow) char[2 * pathRoom_]);
  std::unique_ptr<Placed[]> placed;
  if (fileCount_ != 0) {
    files_.reset(new (std::nothrow) FileSlot[fileCount_]);
    placed.reset(new (std::nothrow) Placed[fileCount_]);
  }
  if ((fileCount_ != 0 && (!files_ || !placed)) || !path_) return false;
  // The tree outlives the caller's buffer: it names what it created after the call.
  char* ownTarget = path_.get() + pathRoom_;
  std::memcpy(ownTarget, target.path, targetLength_ + 1);
  target_.path = ownTarget;
  std::uint32_t folderRoom = SeparatorsIn(target.path);
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < entryCount_; ++i) {
    EntryRecord e{};
    if (!ReadEntry(table, i, e)) return false;
    if (e.isFile == 0) {
      const platform::ByteView name = capture_.NameWindow(e);
      folderRoom += SeparatorsIn(reinterpret_cast<const char*>(name.data()));
      continue;
    }
    if (n == fileCount_) return false;  // the table's checks counted them
    placed[n++] = Placed{i, e.nameOffset, e.dataOffset, std::uint64_t{e.dataOffset} + e.size};
  }
  std::sort(placed.get(), placed.get() + n,
            [](const Placed& a, const Placed& b) { return a.start < b.start; });
  for (std::uint32_t j = 0; j < n; ++j) {
    FileSlot& f = files_[j];
    f.entry = placed[j].entry;
    f.nameOffset = placed[j].nameOffset;
    f.start = placed[j].start;
    f.end = placed[j].end;
    std::int32_t parts = 0;
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      const std::uint64_t chunkEnd =
          std::uint64_t{layout.chunkStart[k]} + layout.chunks[k].unpackedSize;
      if (f.start >= layout.chunkStart[k] && f.end <= chunkEnd && f.start < f.end) f.owner = k;
      if (f.start < chunkEnd && f.end > layout.chunkStart[k]) ++parts;
    }
    f.partsLeft.store(parts, std::memory_order_relaxed);
  }
  folders_.reset(new (std::nothrow) CreatedFolder[folderRoom + 1u]);
  folderRoom_ = folderRoom;
  return folders_ != nullptr;
}

// Before the target folder is created by its path: those of its folders that are
// missing are noted, so that they are removed again when the call fails.
void CreatedTree::NoteMissingTargetFolders(char* path) {
  for (std::size_t i = 0; path[i] != '\0'; ++i) {
    if (!platform::IsSeparator(path[i]) || i == 0 || platform::IsSeparator(path[i - 1])) continue;
    if (i == 2 && path[1] == ':') continue;  // a drive's root
    const char saved = path[i];
    path[i] = '\0';
    platform::PathKind kind = platform::PathKind::kFile;
    const bool examined = platform::ExaminePath(path, kind);
    path[i] = saved;
    if (examined && kind == platform::PathKind::kMissing && folderCount_ < folderRoom_) {
      folders_[folderCount_++] = CreatedFolder{kNoEntry, static_cast<std::uint32_t>(i + 1)};
    }
  }
}

// The folders below the target are noted as the walk reports creating them, also when it
// failed after some: a folder that was there before is never noted.
void CreatedTree::NoteWalkCreated(std::uint32_t entry, const char* path) {
  const platform::FolderWalk::Created made = walk_.LastCreated();
  for (std::size_t i = made.from; i < made.end && path[i] != '\0'; ++i) {
    if (platform::IsSeparator(path[i]) && !platform::IsSeparator(path[i - 1]) &&
        folderCount_ < folderRoom_) {
      folders_[folderCount_++] = CreatedFolder{entry, static_cast<std::uint32_t>(i + 1)};
    }
  }
}

void CreatedTree::CreateFolderEntry(std::uint32_t entry, char* path) {
  const bool created = platform::CreateFoldersBeneath(path, target_.trusted, walk_);
  NoteWalkCreated(entry, path);
  if (!created) {
    if (firstFailedEntry_ == kNoEntry) {
      firstFailedEntry_ = entry;
      firstError_ = LastErrorOr(platform::kErrorAccessDenied);
    }
    return;
  }
  // Not held (the system's limit): its files walk to it.
  static_cast<void>(held_.Hold(path, target_.trusted, walk_));
}

bool CreatedTree::CreateEntries() {
  // The target folder's own failure shows through its entries.
  char* copy = path_.get();
  std::memcpy(copy, target_.path, targetLength_ + 1);
  NoteMissingTargetFolders(copy);
  // Held too, so that the files at its top are created without a walk on each worker.
  if (CreateDirectoryPath(target_.path) == 1) {
    const bool walked = platform::CreateFoldersBeneath(target_.path, target_.trusted, walk_);
    NoteWalkCreated(kNoEntry, target_.path);
    if (walked) static_cast<void>(held_.Hold(target_.path, target_.trusted, walk_));
  }
  std::unique_ptr<std::uint32_t[]> slotOf(new (std::nothrow) std::uint32_t[entryCount_ + 1u]);
  if (!slotOf) return false;
  for (std::uint32_t i = 0; i < entryCount_; ++i) slotOf[i] = kNoEntry;
  for (std::uint32_t j = 0; j < fileCount_; ++j) slotOf[files_[j].entry] = j;
  const platform::ByteView table = capture_.Table();
  for (std::uint32_t i = 0; i < entryCount_; ++i) {
    EntryRecord e{};
    if (!ReadEntry(table, i, e)) continue;      // read once already
    char* entryPath = path_.get();              // the workers write nothing yet
    if (!PathOf(e.nameOffset, entryPath)) continue;
    if (e.isFile == 0) {
      CreateFolderEntry(i, entryPath);
      continue;
    }
    FileSlot& f = files_[slotOf[i]];
    if (f.owner != kChunkCount) continue;  // its chunk's worker creates it
    if (!platform::CreateNewFileBeneath(f.file, entryPath, target_.trusted, walk_)) {
      f.createError = LastErrorOr(platform::kErrorAccessDenied);
      continue;
    }
    f.created = true;
    if (f.start == f.end) f.file.Close();
  }
  walk_.Forget();
  held_.Seal();
  return true;
}

void CreatedTree::CreateOwned(FileSlot& file, char* path, platform::FolderWalk& walk) const {
  if (PathOf(file.nameOffset, path) &&
      platform::CreateNewFileBeneath(file.file, path, target_.trusted, walk)) {
    file.created = true;
  } else {
    file.createError = LastErrorOr(platform::kErrorAccessDenied);
  }
}

void CreatedTree::WriteTo(FileSlot& file, std::uint32_t chunk, std::uint64_t offset,
                          const std::uint8_t* data, std::size_t size) {
  while (size != 0 && file.writeError[chunk] == platform::kErrorSuccess) {
    const std::uint32_t ask = size > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(size);
    std::uint32_t done = 0;
    if (!file.file.WriteAt(offset, data, ask, done)) {
      file.writeError[chunk] = LastErrorOr(platform::kErrorWriteFault);
    } else if (done == 0) {
      file.writeError[chunk] = platform::kErrorWriteFault;
    }
    offset += done;
    data += done;
    size -= done;
  }
}

void CreatedTree::FinishPart(FileSlot& file, std::uint32_t chunk) {
  // The other parts were written before their counts went down.
  if (file.owner == chunk || file.partsLeft.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    file.file.Close();
  }
}

void CreatedTree::Settle() {
  held_.Forget();
  for (std::uint32_t j = 0; j < fileCount_; ++j) files_[j].file.Close();
}

// The first failure in entry order decides the reported error: a folder's, found while
// creating, or a file's, kept in its slot until the workers have ended.
platform::Result CreatedTree::FirstFailure() const {
  std::uint32_t first = firstFailedEntry_;
  ErrorCode error = firstError_;
  for (std::uint32_t j = 0; j < fileCount_; ++j) {
    const FileSlot& f = files_[j];
    ErrorCode fileError = f.createError;
    for (std::uint32_t k = 0; k < kChunkCount && fileError == platform::kErrorSuccess; ++k) {
      fileError = f.writeError[k];
    }
    if (fileError != platform::kErrorSuccess && (first == kNoEntry || f.entry < first)) {
      first = f.entry;
      error = fileError;
    }
  }
  if (error == platform::kErrorSuccess) return platform::Success();
  return platform::Result::Failure(error, "Unpacking an entry of the package");
}

void CreatedTree::RemoveCreated() {
  Settle();  // a file open or a folder held would not go away at once
  char* path = path_.get();
  if (path == nullptr) return;
  for (std::uint32_t j = fileCount_; j-- > 0;) {
    FileSlot& f = files_[j];
    if (f.created && PathOf(f.nameOffset, path)) platform::RemoveFile(path);
    f.created = false;
  }
  const platform::ByteView table = capture_.Table();
  for (std::uint32_t i = folderCount_; i-- > 0;) {
    const CreatedFolder& folder = folders_[i];
    if (folder.entry == kNoEntry) {
      std::memcpy(path, target_.path, folder.length);
    } else {
      EntryRecord e{};
      if (!ReadEntry(table, folder.entry, e) || !PathOf(e.nameOffset, path)) continue;
    }
    path[folder.length] = '\0';
    platform::RemoveEmptyFolder(path);
  }
  folderCount_ = 0;
}

}  // namespace package
