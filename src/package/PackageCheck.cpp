/*
 * Decides whether a package can be unpacked and reports the first broken rule it meets as a
 * PackageFault. CheckPackage drives the steps: CheckPackagePrefix bounds the header and chunk
 * records, DecodeChunk and CheckDecodedChunk rebuild the stream one chunk at a time, and
 * CheckEntryTable then judges the entries and names inside it. The order matters, because later
 * steps index memory with numbers that earlier ones have bounded. NameIndex keeps pointers into
 * the decoded stream rather than copies of the names, so the stream must outlive it.
 */
#include "package/PackageCheck.h"

#include <LzmaDec.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace package {

namespace {

void* LzmaAlloc(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void LzmaFree(void*, void* address) { std::free(address); }
// Both callbacks ignore their first argument, so this object carries no state and calls can share
// it.
ISzAlloc gLzmaAllocator = {LzmaAlloc, LzmaFree};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A name as a path: ASCII letters in upper case, both separators alike, and a folder's
// trailing backslash left out.
struct PathKey {
  // Points into the decoded stream and is not terminated at `length`: a folder's key is followed
  // by its backslash.
  const char* text;
  std::uint32_t length;
};

char Folded(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c == '/' ? '\\' : c;
}

// Orders by folded bytes and puts a prefix before the longer path, so "data" comes before
// "DATA\x". Comparing as unsigned char keeps the order independent of the signedness of char.
// Sorting and searching must share this one order.
int ComparePaths(const PathKey& a, const PathKey& b) {
  const std::uint32_t common = a.length < b.length ? a.length : b.length;
  for (std::uint32_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(Folded(a.text[i]));
    const auto y = static_cast<unsigned char>(Folded(b.text[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
}

// The names of the table side by side: entry i's key, and the entries in key order.
class NameIndex {
 public:
  // Set must fill each entry below `count` before SortUnique runs, since new leaves both arrays
  // uninitialised here. A count of zero succeeds whatever the allocations return.
  bool Allocate(std::uint32_t count) {
    keys_.reset(new (std::nothrow) PathKey[count]);
    order_.reset(new (std::nothrow) std::uint32_t[count]);
    count_ = count;
    return count == 0 || (keys_ && order_);
  }
  // A folder's length must be at least 1, or length - 1 would wrap; CheckEntryName has rejected
  // empty names by then. Dropping the backslash gives folder "docs\" and file "docs" the same key,
  // so such a pair counts as twins.
  void Set(std::uint32_t entry, const char* name, std::uint32_t length, bool isFile) {
    keys_[entry] = PathKey{name, isFile ? length : length - 1};
    order_[entry] = entry;
  }
  // Sorts; false when two entries share a key.
  bool SortUnique() {
    // Only the indices move; keys_ stays in entry order, so Key(i) still works after sorting.
    std::sort(order_.get(), order_.get() + count_, [this](std::uint32_t a, std::uint32_t b) {
      return ComparePaths(keys_[a], keys_[b]) < 0;
    });
    // Equal keys are neighbours once sorted, so comparing adjacent entries finds any duplicate.
    for (std::uint32_t i = 1; i < count_; ++i) {
      if (ComparePaths(keys_[order_[i - 1]], keys_[order_[i]]) == 0) return false;
    }
    return true;
  }
  // The entry whose key is `key`, or `count` when there is none.
  std::uint32_t Find(const PathKey& key) const {
    const std::uint32_t* begin = order_.get();
    const std::uint32_t* end = begin + count_;
    // Needs the order that SortUnique leaves. lower_bound stops at the first key not below the
    // wanted one, which may be a larger key, hence the equality test after it.
    const std::uint32_t* at = std::lower_bound(static_cast<const std::uint32_t*>(order_.get()), end,
                                               key, [this](std::uint32_t entry, const PathKey& k) {
                                                 return ComparePaths(keys_[entry], k) < 0;
                                               });
    return at != end && ComparePaths(keys_[*at], key) == 0 ? *at : count_;
  }
  const PathKey& Key(std::uint32_t entry) const { return keys_[entry]; }

 private:
  std::unique_ptr<PathKey[]> keys_;
  std::unique_ptr<std::uint32_t[]> order_;
  std::uint32_t count_ = 0;
};

}  // namespace

const char* PackageFaultName(PackageFault fault) {
  switch (fault) {
    case PackageFault::kNone:
      return "none";
    case PackageFault::kTooSmall:
      return "package smaller than its header and chunk table";
    case PackageFault::kChunkOutOfBounds:
      return "chunk outside the package";
    case PackageFault::kChunkTooShort:
      return "chunk shorter than 5 bytes";
    case PackageFault::kBadPropsSize:
      return "property size other than 5";
    case PackageFault::kBadPropsByte:
      return "invalid LZMA property byte";
    case PackageFault::kTotalMismatch:
      return "chunk sizes do not add up to the unpacked total";
    case PackageFault::kBufferTooLarge:
      return "unpacked total too large";
    case PackageFault::kTableTooLarge:
      return "entry table larger than the unpacked stream";
    case PackageFault::kFileCountTooHigh:
      return "more files than entries";
    case PackageFault::kChunkDecodeFailed:
      return "chunk does not decode";
    case PackageFault::kChunkShort:
      return "chunk decodes to fewer bytes than recorded";
    case PackageFault::kNameOutOfBounds:
      return "name outside the unpacked stream";
    case PackageFault::kNameUnterminated:
      return "name without a terminating zero byte";
    case PackageFault::kDataOutOfBounds:
      return "file data outside the unpacked stream";
    case PackageFault::kFileCountMismatch:
      return "file count differs from the file entries";
    case PackageFault::kUnsafeName:
      return "name leads outside the target folder";
    case PackageFault::kMalformedName:
      return "malformed name";
    case PackageFault::kDeviceName:
      return "name of a device";
    case PackageFault::kTrailingDotOrBlank:
      return "name component ending in a dot or a blank";
    case PackageFault::kTwinPath:
      return "two entries name the same path";
    case PackageFault::kFolderMissing:
      return "file without an earlier entry for its folder";
    case PackageFault::kPathTooLong:
      return "path too long under the target folder";
    case PackageFault::kNoMemory:
      return "not enough memory to compare the names";
  }
  return "unknown";
}

// On a fault `layout` may be only partly filled, so its contents count only after kNone.
PackageFault CheckPackagePrefix(const std::uint8_t* package, std::uint32_t packageSize,
                                PackageLayout& layout) {
  // Comes before any read, because ReadHeader and ReadChunkRecord do no bounds checks of their
  // own.
  if (package == nullptr || packageSize < kPrefixSize) return PackageFault::kTooSmall;
  layout.header = ReadHeader(package);
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkRecord chunk = ReadChunkRecord(package, k);
    layout.chunks[k] = chunk;
    // Summed in 64 bits: offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10 in 32 bits and pass.
    if (static_cast<std::uint64_t>(chunk.packedOffset) + chunk.packedSize > packageSize) {
      return PackageFault::kChunkOutOfBounds;
    }
    // An LZMA stream opens with 5 bytes that initialise the range decoder, so nothing shorter can
    // decode.
    if (chunk.packedSize < 5) return PackageFault::kChunkTooShort;
    if (chunk.propsSize != kPropsSize) return PackageFault::kBadPropsSize;
    // The byte packs (pb * 5 + lp) * 9 + lc; for example lc 3, lp 0 and pb 2 give 93.
    if (chunk.props[0] >= kPropsByteLimit) return PackageFault::kBadPropsByte;
    // Unpacked sizes 100, 50 and 30 give the starts 0, 100 and 150. The test two lines down keeps
    // the next cast lossless.
    layout.chunkStart[k] = static_cast<std::uint32_t>(total);  // total <= 2^32 - 1 here
    total += chunk.unpackedSize;
    if (total > 0xFFFFFFFFull) return PackageFault::kTotalMismatch;
  }
  const PackageHeader& header = layout.header;
  // Equality makes the chunks tile the stream exactly, so decoding each at its chunkStart leaves
  // no gap and stays within unpackedTotal.
  if (total != header.unpackedTotal) return PackageFault::kTotalMismatch;
  // The output buffer holds the 136-byte prefix in front of the stream; its size must not
  // wrap in 32 bits nor in the platform's size type.
  const std::uint64_t bufferSize = static_cast<std::uint64_t>(header.unpackedTotal) + kPrefixSize;
  if (bufferSize > 0xFFFFFFFFull || bufferSize > static_cast<std::size_t>(-1)) {
    return PackageFault::kBufferTooLarge;
  }
  if (static_cast<std::uint64_t>(header.entryCount) * kEntrySize > header.unpackedTotal) {
    return PackageFault::kTableTooLarge;
  }
  if (header.fileCount > header.entryCount) return PackageFault::kFileCountTooHigh;
  return PackageFault::kNone;
}

// The decoder's verdict goes first. A stream with an early end marker can return SZ_OK and still
// yield too few bytes, which the second test catches.
PackageFault CheckDecodedChunk(int decodeResult, std::size_t produced, std::uint32_t unpackedSize) {
  if (decodeResult != SZ_OK) return PackageFault::kChunkDecodeFailed;
  if (produced != unpackedSize) return PackageFault::kChunkShort;
  return PackageFault::kNone;
}

bool IsDeviceName(const char* component, std::size_t length) {
  // Only the part before the first dot counts, less its trailing blanks: "con .txt" reduces to
  // "con" and is refused, while "COM10" keeps five characters and passes.
  std::size_t base = 0;
  while (base < length && component[base] != '.') ++base;
  while (base > 0 && component[base - 1] == ' ') --base;
  char upper[4] = {};
  if (base != 3 && base != 4) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = component[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  if (base == 3) {
    return std::memcmp(upper, "CON", 3) == 0 || std::memcmp(upper, "PRN", 3) == 0 ||
           std::memcmp(upper, "AUX", 3) == 0 || std::memcmp(upper, "NUL", 3) == 0;
  }
  const char digit = component[3];
  return (std::memcmp(upper, "COM", 3) == 0 || std::memcmp(upper, "LPT", 3) == 0) && digit >= '0' &&
         digit <= '9';
}

// `length` excludes the terminating zero. Faults are tested in a fixed order, so a name with
// several reports only the first.
PackageFault CheckEntryName(const char* name, std::size_t length, bool isFile) {
  if (length == 0) return PackageFault::kMalformedName;
  if (IsSeparator(name[0])) return PackageFault::kUnsafeName;
  if (std::memchr(name, ':', length) != nullptr) return PackageFault::kUnsafeName;
  if (isFile && IsSeparator(name[length - 1])) return PackageFault::kMalformedName;
  // A folder entry must end in a backslash; a slash is accepted as a separator elsewhere but not
  // here.
  if (!isFile && name[length - 1] != '\\') return PackageFault::kMalformedName;
  // Components between separators; a folder's trailing backslash ends the last one.
  std::size_t start = 0;
  // For "a\b\" the components start at 0 and 2, and start then reaches 4, the length, which ends
  // the loop. Two separators in a row give an empty component.
  while (start < length) {
    std::size_t end = start;
    while (end < length && !IsSeparator(name[end])) ++end;
    const std::size_t size = end - start;
    if (size == 0) return PackageFault::kMalformedName;
    if (name[start] == '.' && (size == 1 || (size == 2 && name[start + 1] == '.'))) {
      return PackageFault::kUnsafeName;
    }
    // Runs before the trailing-dot test, so "CON." is reported as a device name.
    if (IsDeviceName(name + start, size)) return PackageFault::kDeviceName;
    if (name[end - 1] == '.' || name[end - 1] == ' ') return PackageFault::kTrailingDotOrBlank;
    start = end + 1;
  }
  return PackageFault::kNone;
}

// `stream` must hold unpackedTotal bytes. One pass checks each entry by itself and collects its
// key; a second, after sorting, checks how files relate to their folders.
PackageFault CheckEntryTable(const std::uint8_t* stream, std::uint32_t unpackedTotal,
                             const PackageHeader& header, std::uint32_t& longestName,
                             std::size_t targetLength) {
  longestName = 0;
  // Tested before the allocation and the loop, so the entry count is bounded by the stream's size
  // and each ReadEntry stays inside it.
  if (static_cast<std::uint64_t>(header.entryCount) * kEntrySize > unpackedTotal) {
    return PackageFault::kTableTooLarge;
  }
  NameIndex names;
  if (!names.Allocate(header.entryCount)) return PackageFault::kNoMemory;
  std::uint32_t files = 0;
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    const EntryRecord entry = ReadEntry(stream + static_cast<std::size_t>(i) * kEntrySize);
    if (entry.nameOffset >= unpackedTotal) return PackageFault::kNameOutOfBounds;
    const std::uint32_t room = unpackedTotal - entry.nameOffset;
    // The extra 1 leaves space for the zero after a name of the greatest length. When no zero
    // turns up, a scan shorter than the room means the name is too long, otherwise the stream
    // ended first.
    const std::uint32_t scan = room < kMaxEntryNameLength + 1 ? room : kMaxEntryNameLength + 1;
    const void* zero = std::memchr(stream + entry.nameOffset, 0, scan);
    if (zero == nullptr) {
      return scan < room ? PackageFault::kMalformedName : PackageFault::kNameUnterminated;
    }
    const auto length = static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) -
                                                   (stream + entry.nameOffset));
    const bool isFile = entry.isFile != 0;
    if (isFile) {
      ++files;
      // Folders skip this test, as their data offset and size are not used here.
      if (static_cast<std::uint64_t>(entry.dataOffset) + entry.size > unpackedTotal) {
        return PackageFault::kDataOutOfBounds;
      }
    }
    const char* name = reinterpret_cast<const char*>(stream + entry.nameOffset);
    const PackageFault nameFault = CheckEntryName(name, length, isFile);
    if (nameFault != PackageFault::kNone) return nameFault;
    // The target's trailing backslash is counted in targetLength, a folder's in its name.
    const std::size_t limit = isFile ? kMaxFilePath : kMaxFolderPath;
    // The first test keeps the subtraction from wrapping. The sum must stay below the limit: with
    // a limit of 100 and a target of 20, names up to 79 pass.
    if (targetLength >= limit || length >= limit - targetLength) return PackageFault::kPathTooLong;
    if (length > longestName) longestName = length;
    names.Set(i, name, length, isFile);
  }
  if (files != header.fileCount) return PackageFault::kFileCountMismatch;
  if (!names.SortUnique()) return PackageFault::kTwinPath;
  // Files are created in entry order, each in a folder that must exist by then.
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    const EntryRecord entry = ReadEntry(stream + static_cast<std::size_t>(i) * kEntrySize);
    if (entry.isFile == 0) continue;
    // A copy of the key is cut back to its parent: "data\sub\x.txt" goes from length 14 to 9, then
    // to 8 without the separator, which is the form folder keys have.
    PathKey folder = names.Key(i);
    while (folder.length > 0 && !IsSeparator(folder.text[folder.length - 1])) --folder.length;
    if (folder.length == 0) continue;  // directly in the target folder
    --folder.length;
    const std::uint32_t found = names.Find(folder);
    // Find returns the entry count when nothing matches, and that is above any i, so one
    // comparison covers both cases.
    if (found >= i) return PackageFault::kFolderMissing;  // none, or not earlier
    const EntryRecord folderEntry =
        ReadEntry(stream + static_cast<std::size_t>(found) * kEntrySize);
    // A file named "data" has the same key as a folder "data\", so the type must be checked too.
    if (folderEntry.isFile != 0) return PackageFault::kFolderMissing;
  }
  return PackageFault::kNone;
}

int DecodeChunk(const std::uint8_t* source, std::uint32_t sourceSize, const std::uint8_t* props,
                std::uint32_t propsSize, std::uint8_t* destination, std::uint32_t destinationSize,
                std::size_t& produced) {
  SizeT destinationLength = destinationSize;
  SizeT sourceLength = sourceSize;
  ELzmaStatus status = LZMA_STATUS_NOT_FINISHED;
  // LzmaDecode replaces both lengths with the bytes written and consumed. LZMA_FINISH_ANY lets it
  // stop once the destination is full without requiring the stream to end there.
  const SRes result = LzmaDecode(destination, &destinationLength, source, &sourceLength, props,
                                 propsSize, LZMA_FINISH_ANY, &status, &gLzmaAllocator);
  produced = destinationLength;
  return result;
}

PackageFault CheckPackage(const std::uint8_t* package, std::uint32_t packageSize,
                          std::uint32_t decodeLimit, std::size_t targetLength) {
  PackageLayout layout;
  PackageFault fault = CheckPackagePrefix(package, packageSize, layout);
  if (fault != PackageFault::kNone) return fault;
  const std::uint32_t total = layout.header.unpackedTotal;
  // Caps the memory a package can claim before anything is allocated.
  if (total > decodeLimit) return PackageFault::kBufferTooLarge;
  // total + 1 cannot wrap, because the prefix check has already made total + kPrefixSize fit in 32
  // bits.
  std::unique_ptr<std::uint8_t[]> stream(new (std::nothrow) std::uint8_t[total + 1]());
  if (!stream) return PackageFault::kBufferTooLarge;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkRecord& chunk = layout.chunks[k];
    std::size_t produced = 0;
    const int result =
        DecodeChunk(package + chunk.packedOffset, chunk.packedSize, chunk.props, chunk.propsSize,
                    stream.get() + layout.chunkStart[k], chunk.unpackedSize, produced);
    fault = CheckDecodedChunk(result, produced, chunk.unpackedSize);
    if (fault != PackageFault::kNone) return fault;
  }
  std::uint32_t longestName = 0;
  // The longest name is computed but not needed here. The table check gets `total`, so the extra
  // byte stays outside its bounds.
  return CheckEntryTable(stream.get(), total, layout.header, longestName, targetLength);
}

}  // namespace package
