// The system-neutral part of HeldFolders: what is held, and the lookup, a hash table
// that the stub's size can afford.
#include <cstring>
#include <new>

#include "platform/paths.h"
#include "platform/safe_files.h"

namespace platform {

namespace {

// The end of `path`'s folder part: just after its last separator at or after
// `trustedLength`, or `trustedLength` when it has none there.
std::size_t FolderPartEnd(const char* path, std::size_t trustedLength) {
  std::size_t end = trustedLength;
  for (std::size_t i = trustedLength; path[i] != '\0'; ++i) {
    if (IsSeparator(path[i])) end = i + 1;
  }
  return end;
}

bool SamePrefix(const std::string& prefix, const char* path, std::size_t trustedLength) {
  return prefix.size() == trustedLength && std::memcmp(prefix.data(), path, trustedLength) == 0;
}

// FNV-1a.
std::uint32_t HashOf(const char* text, std::size_t length) {
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < length; ++i) {
    hash = (hash ^ static_cast<unsigned char>(text[i])) * 16777619u;
  }
  return hash;
}

}  // namespace

bool HeldFolders::Hold(const char* path, std::size_t trustedLength, const FolderWalk& walk) {
  if (sealed_ || folders_.size() >= Limit() || walk.levels_.size() < 2 ||
      !SamePrefix(walk.prefix_, path, trustedLength) ||
      (!folders_.empty() && prefix_ != walk.prefix_)) {
    return false;
  }
  // The walk's folders must be the folder part's names, one by one: a handle held for
  // the wrong path would put files where their names do not say.
  const std::size_t end = FolderPartEnd(path, trustedLength);
  std::size_t depth = 1;
  for (std::size_t start = trustedLength; start < end;) {
    const std::size_t stop = static_cast<std::size_t>(FindSeparator(path + start) - path);
    const std::size_t length = stop - start;
    if (length != 0) {
      if (depth >= walk.levels_.size() || walk.levels_[depth].name.size() != length ||
          std::memcmp(walk.levels_[depth].name.data(), path + start, length) != 0) {
        return false;
      }
      ++depth;
    }
    start = stop + 1;
  }
  std::intptr_t copy = 0;
  if (depth != walk.levels_.size() || !Duplicate(walk.levels_.back().handle, copy)) return false;
  prefix_ = walk.prefix_;
  folders_.push_back(Folder{paths_.size(), end - trustedLength, copy});
  paths_.append(path + trustedLength, end - trustedLength);
  return true;
}

void HeldFolders::Seal() {
  std::size_t size = 1;
  while (size < 2 * folders_.size()) size *= 2;
  // Without room for the table nothing is found, and every file walks to its folder.
  slots_.reset(new (std::nothrow) std::uint32_t[size]());
  if (!slots_) return;
  slotCount_ = size;
  sealed_ = true;
  for (std::size_t i = 0; i < folders_.size(); ++i) {
    const Folder& folder = folders_[i];
    std::size_t slot = HashOf(paths_.data() + folder.at, folder.length) & (size - 1);
    while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
    slots_[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

void HeldFolders::Forget() {
  for (const Folder& folder : folders_) Close(folder.handle);
  folders_.clear();
  slots_.reset();
  slotCount_ = 0;
  paths_.clear();
  prefix_.clear();
  sealed_ = false;
}

const HeldFolders::Folder* HeldFolders::Find(const char* path, std::size_t trustedLength) const {
  if (!sealed_ || folders_.empty() || !SamePrefix(prefix_, path, trustedLength)) return nullptr;
  const char* key = path + trustedLength;
  const std::size_t length = FolderPartEnd(path, trustedLength) - trustedLength;
  if (length == 0) return nullptr;
  const std::size_t mask = slotCount_ - 1;
  for (std::size_t slot = HashOf(key, length) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
    const Folder& folder = folders_[slots_[slot] - 1];
    if (folder.length == length && std::memcmp(paths_.data() + folder.at, key, length) == 0) {
      return &folder;
    }
  }
  return nullptr;
}

}  // namespace platform
