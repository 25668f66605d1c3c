/*
 * Turns the three-level resource directory of a Windows PE image into a flat list of items and
 * back. ReadResourceTree descends from type to name to language, filling one shared path, and
 * copies that path into an item at each leaf. WriteResourceTree sorts the items, groups them into
 * directories, fixes the offset of every part and only then stores bytes. Offsets of directories,
 * names and data entries count from the tree's root, while an item's bytes are addressed by RVA,
 * which is why both directions need the section's address.
 */
#include "branding/ResourceTree.h"

#include <algorithm>
#include <cstring>

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace branding {

namespace {

using platform::ByteView;
using platform::Result;

constexpr std::uint32_t kDirectorySize = 16;
constexpr std::uint32_t kEntrySize = 8;
constexpr std::uint32_t kDataEntrySize = 16;
// In an entry's first word this bit marks a name offset rather than a number; in its second, a
// subdirectory rather than a data entry.
constexpr std::uint32_t kHighBit = 0x80000000u;
constexpr unsigned kLevels = 3;
// A hostile tree could point many entries at the same directories and multiply its items;
// no real image has anywhere near this many.
constexpr std::uint32_t kMaxVisitedEntries = 1u << 16;

Result Unsound(const char* what) { return Result::Failure(platform::kErrorInvalidData, what); }

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

struct Reader {
  ByteView root;  // from the tree's root to the section's end
  std::uint32_t rootRva;
  ByteView section;
  std::uint32_t sectionRva;
  // Counted over the whole tree, so entries of a directory reached twice count twice.
  std::uint32_t visited = 0;
  std::vector<ResourceItem>* items;
};

// A name is a 16-bit count of UTF-16 units, then the units, with no terminator. The caller has
// cleared bit 31 of `offset`, so adding at most 2 + 2 * 65534 cannot wrap 32 bits.
Result ReadName(const Reader& reader, std::uint32_t offset, std::u16string& name) {
  std::uint16_t length = 0;
  if (!reader.root.ReadU16(offset, length)) return Unsound("A resource name lies outside");
  name.clear();
  for (std::uint32_t i = 0; i < length; ++i) {
    std::uint16_t unit = 0;
    if (!reader.root.ReadU16(offset + 2 + 2 * i, unit)) {
      return Unsound("A resource name lies outside");
    }
    name.push_back(static_cast<char16_t>(unit));
  }
  return platform::Success();
}

Result ReadItem(const Reader& reader, std::uint32_t offset, ResourceItem& item) {
  std::uint32_t dataRva = 0;
  std::uint32_t size = 0;
  if (!reader.root.ReadU32(offset, dataRva) || !reader.root.ReadU32(offset + 4, size) ||
      !reader.root.ReadU32(offset + 8, item.codePage)) {
    return Unsound("A resource data entry lies outside");
  }
  ByteView bytes;
  // The comparison comes first because the unsigned subtraction would wrap. With the section at
  // 0x5000, data at 0x5120 starts at offset 0x120.
  if (dataRva < reader.sectionRva ||
      !reader.section.Slice(dataRva - reader.sectionRva, size, bytes)) {
    return Unsound("A resource's bytes lie outside its section");
  }
  item.data.assign(bytes.data(), bytes.data() + bytes.size());
  return platform::Success();
}

// Reads the directory at `offset` (from the root) of level `level`; `path` holds the keys
// of the levels above.
Result ReadDirectory(Reader& reader, std::uint32_t offset, unsigned level, ResourceItem& path) {
  std::uint16_t named = 0;
  std::uint16_t numbered = 0;
  if (!reader.root.ReadU16(offset + 12, named) || !reader.root.ReadU16(offset + 14, numbered)) {
    return Unsound("A resource directory lies outside");
  }
  const std::uint32_t count = static_cast<std::uint32_t>(named) + numbered;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (++reader.visited > kMaxVisitedEntries) return Unsound("The resource tree is too large");
    const std::uint64_t at = static_cast<std::uint64_t>(offset) + kDirectorySize + kEntrySize * i;
    std::uint32_t nameWord = 0;
    std::uint32_t target = 0;
    if (at > 0xFFFFFFFFu || !reader.root.ReadU32(static_cast<std::size_t>(at), nameWord) ||
        !reader.root.ReadU32(static_cast<std::size_t>(at) + 4, target)) {
      return Unsound("A resource directory lies outside");
    }
    ResourceKey key;
    if ((nameWord & kHighBit) != 0) {
      key.named = true;
      const Result name = ReadName(reader, nameWord & ~kHighBit, key.name);
      if (!name) return name;
    } else {
      if (nameWord > 0xFFFFu) return Unsound("A resource number is out of range");
      key.id = static_cast<std::uint16_t>(nameWord);
    }
    // Keys of an earlier branch linger in `path`, but each level overwrites its own slot before an
    // item is copied, so no stale key reaches an item.
    ResourceKey& slot = level == 0 ? path.type : level == 1 ? path.name : path.language;
    slot = key;
    const bool isDirectory = (target & kHighBit) != 0;
    // Levels 0 and 1 must lead to directories and level 2 to data. This also keeps the recursion
    // three calls deep, even if a directory points back at itself.
    if (isDirectory != (level + 1 < kLevels)) {
      return Unsound("The resource tree does not have three levels");
    }
    if (isDirectory) {
      const Result below = ReadDirectory(reader, target & ~kHighBit, level + 1, path);
      if (!below) return below;
    } else {
      ResourceItem item = path;
      const Result read = ReadItem(reader, target, item);
      if (!read) return read;
      reader.items->push_back(std::move(item));
    }
  }
  return platform::Success();
}

// Equality follows from the order, so the names "Logo" and "LOGO" are the same key.
bool SameKey(const ResourceKey& a, const ResourceKey& b) {
  return !ResourceKeyLess(a, b) && !ResourceKeyLess(b, a);
}

// Rounds up to a multiple of 8: 13 becomes 20, whose low three bits are cleared to give 16, while
// 16 stays 16.
std::uint64_t Align8(std::uint64_t x) { return (x + 7) & ~static_cast<std::uint64_t>(7); }

// One directory of the tree being written: its keys and, per key, the directory or item
// below it.
struct Directory {
  std::vector<ResourceKey> keys;
  std::vector<std::size_t> below;  // index into the next level's directories, or item
  std::uint64_t offset = 0;
};

}  // namespace

// Named keys come before numbered ones, names compare without regard to ASCII case, and a name
// that is the start of another comes first. PE directories list their named entries first, so the
// writer can store keys just as sorted.
bool ResourceKeyLess(const ResourceKey& a, const ResourceKey& b) {
  if (a.named != b.named) return a.named;
  if (!a.named) return a.id < b.id;
  const std::size_t n = std::min(a.name.size(), b.name.size());
  for (std::size_t i = 0; i < n; ++i) {
    const char16_t x = Upper(a.name[i]);
    const char16_t y = Upper(b.name[i]);
    if (x != y) return x < y;
  }
  return a.name.size() < b.name.size();
}

Result ReadResourceTree(ByteView section, std::uint32_t sectionRva, std::uint32_t rootRva,
                        std::vector<ResourceItem>& items) {
  items.clear();
  if (rootRva < sectionRva || rootRva - sectionRva >= section.size()) {
    return Unsound("The resource directory lies outside its section");
  }
  Reader reader{section.From(rootRva - sectionRva), rootRva, section, sectionRva, 0, &items};
  ResourceItem path;
  const Result read = ReadDirectory(reader, 0, 0, path);
  // Items read before the failure are dropped, so a caller never sees part of a tree.
  if (!read) items.clear();
  return read;
}

Result WriteResourceTree(const std::vector<ResourceItem>& items, std::uint32_t sectionRva,
                         std::vector<std::uint8_t>& out) {
  out.clear();
  // Sorting indexes leaves the caller's items where they are; below, `k` is a position in this
  // sorted order.
  std::vector<std::size_t> order(items.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto less = [&items](std::size_t x, std::size_t y) {
    const ResourceItem& a = items[x];
    const ResourceItem& b = items[y];
    if (!SameKey(a.type, b.type)) return ResourceKeyLess(a.type, b.type);
    if (!SameKey(a.name, b.name)) return ResourceKeyLess(a.name, b.name);
    return ResourceKeyLess(a.language, b.language);
  };
  std::stable_sort(order.begin(), order.end(), less);
  // Sorted neighbours that are not strictly ascending are equal, so one pass finds every
  // duplicate.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (!less(order[i - 1], order[i])) {
      return Unsound("Two resources have the same type, name and language");
    }
  }

  // levels[0] is the root; levels[1] one directory per type; levels[2] one per type and
  // name. The last level's `below` indexes `order`.
  std::vector<Directory> levels[kLevels];
  // The root exists even without items, so an empty list still gives a 16-byte directory.
  levels[0].emplace_back();
  for (std::size_t k = 0; k < order.size(); ++k) {
    const ResourceItem& item = items[order[k]];
    const ResourceItem* previous = k == 0 ? nullptr : &items[order[k - 1]];
    const bool newType = previous == nullptr || !SameKey(previous->type, item.type);
    // A new type forces a new name directory even when the name equals the previous item's. For
    // the first item `newType` is true, so the null `previous` is not followed.
    const bool newName = newType || !SameKey(previous->name, item.name);
    if (newType) {
      levels[0][0].keys.push_back(item.type);
      levels[0][0].below.push_back(levels[1].size());
      levels[1].emplace_back();
    }
    if (newName) {
      levels[1].back().keys.push_back(item.name);
      levels[1].back().below.push_back(levels[2].size());
      levels[2].emplace_back();
    }
    levels[2].back().keys.push_back(item.language);
    levels[2].back().below.push_back(k);
  }

  // Layout pass: directories level by level, then data entries, names and the items' bytes. Take
  // type 3 with names 1 and 2, and type 16 with name 1, each in one language. The root takes 16 +
  // 2 * 8 = 32 bytes, the type directories start at 32 and 64, the name directories at 88, 112 and
  // 136, and the data entries at 160.
  std::uint64_t size = 0;
  for (auto& level : levels) {
    for (Directory& d : level) {
      d.offset = size;
      size += kDirectorySize + static_cast<std::uint64_t>(kEntrySize) * d.keys.size();
    }
  }
  const std::uint64_t dataEntries = size;
  size += static_cast<std::uint64_t>(kDataEntrySize) * order.size();
  // Names, each once per directory entry that carries it.
  std::vector<std::uint64_t> nameOffsets;
  // The writing loop takes these offsets one by one through `nameIndex`, so both must walk levels,
  // directories and keys in the same order. A name of four units takes 2 + 8 = 10 bytes.
  for (auto& level : levels) {
    for (const Directory& d : level) {
      for (const ResourceKey& key : d.keys) {
        if (!key.named) continue;
        nameOffsets.push_back(size);
        size += 2 + 2 * static_cast<std::uint64_t>(key.name.size());
      }
    }
  }
  std::vector<std::uint64_t> dataOffsets(order.size());
  for (std::size_t k = 0; k < order.size(); ++k) {
    size = Align8(size);
    dataOffsets[k] = size;
    size += items[order[k]].data.size();
  }
  size = Align8(size);
  // Sizes beyond 2 GiB, or past the 32-bit addresses, are no image's resources.
  if (size > 0x7FFFFFFFu || size + sectionRva > 0xFFFFFFFFu) {
    // Within the limit bit 31 of every offset is clear, which leaves it free for kHighBit.
    return Result::Failure(platform::kErrorArithmeticOverflow, "Writing the resource section");
  }
  // The zeros stand for what is not stored below: the first 12 bytes of each directory, the last
  // word of each data entry, and the padding.
  out.assign(static_cast<std::size_t>(size), 0);

  std::size_t nameIndex = 0;
  for (unsigned l = 0; l < kLevels; ++l) {
    for (const Directory& d : levels[l]) {
      std::uint16_t named = 0;
      for (const ResourceKey& key : d.keys) named = static_cast<std::uint16_t>(named + key.named);
      const auto at = static_cast<std::size_t>(d.offset);
      platform::StoreU16(&out[at + 12], named);
      platform::StoreU16(&out[at + 14], static_cast<std::uint16_t>(d.keys.size() - named));
      for (std::size_t e = 0; e < d.keys.size(); ++e) {
        const ResourceKey& key = d.keys[e];
        const std::size_t entry = at + kDirectorySize + kEntrySize * e;
        if (key.named) {
          const auto nameAt = static_cast<std::size_t>(nameOffsets[nameIndex++]);
          platform::StoreU16(&out[nameAt], static_cast<std::uint16_t>(key.name.size()));
          for (std::size_t c = 0; c < key.name.size(); ++c) {
            platform::StoreU16(&out[nameAt + 2 + 2 * c], static_cast<std::uint16_t>(key.name[c]));
          }
          platform::StoreU32(&out[entry], static_cast<std::uint32_t>(nameAt) | kHighBit);
        } else {
          platform::StoreU32(&out[entry], key.id);
        }
        if (l + 1 < kLevels) {
          const Directory& child = levels[l + 1][d.below[e]];
          platform::StoreU32(&out[entry + 4], static_cast<std::uint32_t>(child.offset) | kHighBit);
        } else {
          const std::size_t k = d.below[e];
          const auto dataEntry = static_cast<std::size_t>(dataEntries + kDataEntrySize * k);
          const ResourceItem& item = items[order[k]];
          platform::StoreU32(&out[entry + 4], static_cast<std::uint32_t>(dataEntry));
          platform::StoreU32(&out[dataEntry],
                             sectionRva + static_cast<std::uint32_t>(dataOffsets[k]));
          platform::StoreU32(&out[dataEntry + 4], static_cast<std::uint32_t>(item.data.size()));
          platform::StoreU32(&out[dataEntry + 8], item.codePage);
          // An empty item still gets a data entry, of size 0. The copy is skipped because its
          // data() may be null.
          if (!item.data.empty()) {
            std::memcpy(out.data() + dataOffsets[k], item.data.data(), item.data.size());
          }
        }
      }
    }
  }
  return platform::Success();
}

}  // namespace branding
