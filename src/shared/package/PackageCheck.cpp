/*
 * Judges a package's names and entry table before files are created from them, and puts a fault
 * into words. EntryTableCheck runs as Start, then Next per entry in table order, then Finish. Next
 * tests one entry alone: the bounds and form of its name, a file's data range, the path length; an
 * accepted name is copied into a NameIndex. Finish needs the whole table: it sorts the index by
 * folded path to find twins, then looks for each file's folder among the earlier entries. Stored
 * offsets and sizes have 32 bits, so limits are tested in ways that cannot wrap.
 */
#include "package/PackageCheck.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace package {

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A name as a path: ASCII letters in upper case, both separators alike, and a folder's
// trailing backslash left out.
struct PathKey {
  // Not zero-terminated. Keys made by NameIndex point into its text block, which Add may move, so
  // such a key must not be held across an Add.
  const char* text;
  std::uint32_t length;
};

char Folded(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
  return c == '/' ? '\\' : c;
}

// Byte order after folding, with a prefix before anything longer: "dir/a" equals "DIR\A", and
// "DIR" comes before "DIR\A". Sorting and searching must both use this order, or the binary search
// in Find misses entries.
int ComparePaths(const PathKey& a, const PathKey& b) {
  const std::uint32_t common = a.length < b.length ? a.length : b.length;
  for (std::uint32_t i = 0; i < common; ++i) {
    // Compared unsigned, so bytes of 0x80 or more come after ASCII whether or not plain char is
    // signed.
    const auto x = static_cast<unsigned char>(Folded(a.text[i]));
    const auto y = static_cast<unsigned char>(Folded(b.text[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
}

}  // namespace

// The names of the table side by side, copied (the caller may not hold the whole stream):
// entry i's key, whether it is a file, and the entries in key order.
class NameIndex {
 public:
  ~NameIndex() { std::free(text_); }
  bool Allocate(std::uint32_t count) {
    offsets_.reset(new (std::nothrow) std::uint32_t[count]);
    lengths_.reset(new (std::nothrow) std::uint32_t[count]);
    order_.reset(new (std::nothrow) std::uint32_t[count]);
    files_.reset(new (std::nothrow) bool[count]);
    // With no entries nothing is stored in the arrays, so their allocation does not matter then.
    return count == 0 || (offsets_ && lengths_ && order_ && files_);
  }
  // Appends entry `entry` (entries come in table order); false when memory runs out.
  bool Add(std::uint32_t entry, const char* name, std::uint32_t length, bool isFile) {
    // Without its backslash the folder "DIR\" gets the key "DIR": it collides with a file "DIR"
    // and can be found from the path of a file inside it. The subtraction relies on CheckEntryName
    // having refused empty names.
    const std::uint32_t keyLength = isFile ? length : length - 1;
    // The sum used_ + keyLength would wrap in 32 bits; tested this way round it cannot, and the
    // offsets stay representable.
    if (used_ > 0xFFFFFFFFu - keyLength) return false;
    if (used_ + keyLength > capacity_) {
      std::size_t grown = capacity_ < 4096 ? 4096 : static_cast<std::size_t>(capacity_) * 2;
      // Doubling may not be enough for one long key: with capacity 4096, 4000 bytes used and a key
      // of 5000, 8192 is raised to 9000.
      if (grown < static_cast<std::size_t>(used_) + keyLength) grown = used_ + keyLength;
      if (grown > 0xFFFFFFFFu) grown = 0xFFFFFFFFu;
      char* bigger = static_cast<char*>(std::realloc(text_, grown));
      // A failed realloc leaves the old block alive; text_ still points to it and the destructor
      // frees it.
      if (bigger == nullptr) return false;
      text_ = bigger;
      capacity_ = static_cast<std::uint32_t>(grown);
    }
    std::memcpy(text_ + used_, name, keyLength);
    offsets_[entry] = used_;
    lengths_[entry] = keyLength;
    files_[entry] = isFile;
    order_[entry] = entry;
    used_ += keyLength;
    count_ = entry + 1;
    return true;
  }
  // Sorts; false when two entries share a key.
  bool SortUnique() {
    // Only the entry numbers move; offsets, lengths and text stay in table order, so Key and
    // IsFile still take an entry number afterwards.
    std::sort(order_.get(), order_.get() + count_, [this](std::uint32_t a, std::uint32_t b) {
      return ComparePaths(Key(a), Key(b)) < 0;
    });
    // Equal keys are neighbours once sorted, so one pass over adjacent pairs finds a twin anywhere
    // in the table.
    for (std::uint32_t i = 1; i < count_; ++i) {
      if (ComparePaths(Key(order_[i - 1]), Key(order_[i])) == 0) return false;
    }
    return true;
  }
  // The entry whose key is `key`, or `count` when there is none.
  std::uint32_t Find(const PathKey& key) const {
    const std::uint32_t* begin = order_.get();
    const std::uint32_t* end = begin + count_;
    const std::uint32_t* at = std::lower_bound(
        begin, end, key,
        [this](std::uint32_t entry, const PathKey& k) { return ComparePaths(Key(entry), k) < 0; });
    // The search stops at the first key not less than the wanted one, which may be a different
    // key, hence the second comparison. SortUnique must have succeeded before, as Finish sees to.
    return at != end && ComparePaths(Key(*at), key) == 0 ? *at : count_;
  }
  PathKey Key(std::uint32_t entry) const {
    return PathKey{text_ + offsets_[entry], lengths_[entry]};
  }
  bool IsFile(std::uint32_t entry) const { return files_[entry]; }
  std::uint32_t Count() const { return count_; }

 private:
  std::unique_ptr<std::uint32_t[]> offsets_;
  std::unique_ptr<std::uint32_t[]> lengths_;
  std::unique_ptr<std::uint32_t[]> order_;
  std::unique_ptr<bool[]> files_;
  char* text_ = nullptr;
  std::uint32_t used_ = 0;
  std::uint32_t capacity_ = 0;
  std::uint32_t count_ = 0;
};

namespace {}  // namespace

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
    case PackageFault::kChunkUnclean:
      return "chunk does not end after its recorded size";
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
    case PackageFault::kContentMismatch:
      return "file content does not match its checksum";
    case PackageFault::kNoMemory:
      return "not enough memory to check the package";
    case PackageFault::kReadFailed:
      return "the package could not be read";
    case PackageFault::kNotChecked:
      return "not checked: beyond the reader's limits";
  }
  return "unknown";
}

PackageFault CheckEntryName(const char* name, std::size_t length, bool isFile) {
  if (length == 0) return PackageFault::kMalformedName;
  if (IsSeparator(name[0])) return PackageFault::kUnsafeName;
  // On Windows a colon can name a drive ("C:x") or an alternate data stream ("a.txt:s"), neither
  // of which is a plain path below the target.
  if (std::memchr(name, ':', length) != nullptr) return PackageFault::kUnsafeName;
  if (isFile && IsSeparator(name[length - 1])) return PackageFault::kMalformedName;
  if (!isFile && name[length - 1] != '\\') return PackageFault::kMalformedName;
  // A backslash behind a byte of 0x80 or more can be the second byte of a double-byte
  // character (0x95 0x5C is one character in code page 932), and earlier stubs step by
  // character: such a name splits into other folders there than here, so whatever the
  // code page, it is refused.
  for (std::size_t i = 1; i < length; ++i) {
    if (name[i] == '\\' && static_cast<unsigned char>(name[i - 1]) >= 0x80) {
      return PackageFault::kMalformedName;
    }
  }
  // Components between separators; a folder's trailing backslash ends the last one.
  std::size_t start = 0;
  // For the folder "A\B\" the components are "A" and "B"; start then equals the length and the
  // loop ends. In "A\\B" the second component has size 0 and is refused.
  while (start < length) {
    std::size_t end = start;
    while (end < length && !IsSeparator(name[end])) ++end;
    const std::size_t size = end - start;
    if (size == 0) return PackageFault::kMalformedName;
    // Just "." and ".." match here. A name such as ".cfg" goes on, and "..." is caught by the
    // trailing dot test below.
    if (name[start] == '.' && (size == 1 || (size == 2 && name[start + 1] == '.'))) {
      return PackageFault::kUnsafeName;
    }
    if (IsDeviceName(name + start, size)) return PackageFault::kDeviceName;
    // Windows drops trailing dots and blanks from a component, so "A." would open the same path as
    // "A" while their keys differ and the twin test sees two paths.
    if (name[end - 1] == '.' || name[end - 1] == ' ') return PackageFault::kTrailingDotOrBlank;
    start = end + 1;
  }
  return PackageFault::kNone;
}

EntryTableCheck::EntryTableCheck(const PackageHeader& header, std::uint32_t unpackedTotal,
                                 std::size_t targetLength)
    : header_(header), unpackedTotal_(unpackedTotal), targetLength_(targetLength) {}

// Defined here because delete needs the complete NameIndex, which this source file alone defines.
EntryTableCheck::~EntryTableCheck() { delete names_; }

PackageFault EntryTableCheck::Start() {
  // Tested before the index is allocated, so the entry count cannot ask for more memory than a
  // table fitting the stream would justify.
  if (static_cast<std::uint64_t>(header_.entryCount) * kEntrySize > unpackedTotal_) {
    return PackageFault::kTableTooLarge;
  }
  names_ = new (std::nothrow) NameIndex;
  if (names_ == nullptr || !names_->Allocate(header_.entryCount)) return PackageFault::kNoMemory;
  return PackageFault::kNone;
}

// How many bytes Next scans for a name: the longest allowed name plus its zero byte, cut at the
// end of the stream, or 0 when the offset lies outside. With a total of 1000 and an offset of 990
// it is at most 10. Sources of names use the same function, so they supply what Next asks for.
std::uint32_t EntryTableCheck::NameWindow(const EntryRecord& entry, std::uint32_t unpackedTotal) {
  if (entry.nameOffset >= unpackedTotal) return 0;
  const std::uint32_t room = unpackedTotal - entry.nameOffset;
  return room < kMaxEntryNameLength + 1 ? room : kMaxEntryNameLength + 1;
}

PackageFault EntryTableCheck::Next(const EntryRecord& entry, platform::ByteView name) {
  // Refuses a call without an index or beyond the last entry; Add would otherwise write past
  // arrays sized by the entry count.
  if (names_ == nullptr || next_ >= header_.entryCount) return PackageFault::kNoMemory;
  if (entry.nameOffset >= unpackedTotal_) return PackageFault::kNameOutOfBounds;
  const std::uint32_t room = unpackedTotal_ - entry.nameOffset;
  const std::uint32_t scan = NameWindow(entry, unpackedTotal_);
  // A source that holds less than the window cannot show where the name ends.
  if (!name.Has(0, scan)) return PackageFault::kNameOutOfBounds;
  const void* zero = std::memchr(name.data(), 0, scan);
  if (zero == nullptr) {
    // A window shorter than the room was cut by the length limit, so the name is too long.
    // Otherwise the search reached the end of the stream without a zero byte.
    return scan < room ? PackageFault::kMalformedName : PackageFault::kNameUnterminated;
  }
  const auto length =
      static_cast<std::uint32_t>(static_cast<const std::uint8_t*>(zero) - name.data());
  const bool isFile = entry.isFile != 0;
  if (isFile) {
    ++files_;
    if (static_cast<std::uint64_t>(entry.dataOffset) + entry.size > unpackedTotal_) {
      return PackageFault::kDataOutOfBounds;
    }
  }
  const char* text = reinterpret_cast<const char*>(name.data());
  const PackageFault nameFault = CheckEntryName(text, length, isFile);
  if (nameFault != PackageFault::kNone) return nameFault;
  // The target's trailing backslash is counted in targetLength, a folder's in its name.
  const std::size_t limit = isFile ? kMaxFilePath : kMaxFolderPath;
  // The first test keeps the subtraction from wrapping. Target and name together must stay below
  // the limit: were it 100 with a target length of 90, a name of 9 would pass and one of 10 would
  // not.
  if (targetLength_ >= limit || length >= limit - targetLength_) return PackageFault::kPathTooLong;
  if (length > longestName_) longestName_ = length;
  if (!names_->Add(next_, text, length, isFile)) return PackageFault::kNoMemory;
  // Advanced only after every test, so an entry that faulted is not counted as checked.
  ++next_;
  return PackageFault::kNone;
}

PackageFault EntryTableCheck::Finish() const {
  if (files_ != header_.fileCount) return PackageFault::kFileCountMismatch;
  if (names_ == nullptr || next_ != header_.entryCount) return PackageFault::kNoMemory;
  // Must come before the folder search, since Find relies on the sorted order.
  if (!names_->SortUnique()) return PackageFault::kTwinPath;
  // Files are created in entry order, each in a folder that must exist by then.
  for (std::uint32_t i = 0; i < next_; ++i) {
    if (!names_->IsFile(i)) continue;
    // A copy, so shortening it leaves the index alone. "A\B\C.TXT" is cut to "A\B\" and then,
    // without the separator, to "A\B", the form in which folder keys are stored.
    PathKey folder = names_->Key(i);
    while (folder.length > 0 && !IsSeparator(folder.text[folder.length - 1])) --folder.length;
    if (folder.length == 0) continue;  // directly in the target folder
    --folder.length;
    const std::uint32_t found = names_->Find(folder);
    // Find answers with the entry count when nothing matches, and that is above i, so one
    // comparison covers a missing folder and one that comes too late.
    if (found >= i) return PackageFault::kFolderMissing;  // none, or not earlier
    if (names_->IsFile(found)) return PackageFault::kFolderMissing;
  }
  return PackageFault::kNone;
}

}  // namespace package
