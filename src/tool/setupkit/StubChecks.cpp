/*
 * Judges whether the stub would accept a slot's package, with each entry's path measured as it
 * will be after extraction. A folder still in the packer's memory is served through PreparedSource
 * to package::CheckEntries, and DescribeEntryFault then walks the same table again to name the
 * culprit. A finished package file goes to CheckSlotPackage instead. Both ways need a base folder
 * length, which BaseLengthFrom takes from the options and SlotTargetLength extends by the slot's
 * folder. Nothing is kept between calls; faults come back as text or, where a command name is
 * passed in, go to standard error.
 */
#include "setupkit/StubChecks.h"

#include <cstdio>
#include <cstring>

#include "contract/Contract.h"
#include "payload/Slots.h"
#include "platform/byte_source.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace setupkit {

namespace {

// The entries of a folder the packer has laid out: the table and the names lie in the
// source's memory, each at the place its stream segment says.
class PreparedSource : public package::EntrySource {
 public:
  explicit PreparedSource(const packer::PackSource& source) : source_(source) {}
  platform::ByteView Table() const override { return StreamBytes(0, source_.header.tableSize); }
  platform::ByteView NameWindow(const package::EntryRecord& entry) const override {
    return StreamBytes(entry.nameOffset,
                       package::EntryTableCheck::NameWindow(entry, source_.header.unpackedTotal));
  }

 private:
  // Up to `size` bytes of the stream from `start`, as far as the memory segment that holds
  // `start` reaches; empty when file contents lie there.
  platform::ByteView StreamBytes(std::uint64_t start, std::uint64_t size) const {
    for (const packer::StreamSegment& segment : source_.segments) {
      // The subtraction cannot wrap, because a start before the segment has been ruled out by the
      // test to its left. With a segment at 80 of size 30, start 100 gives 20 and matches, while
      // start 110 gives 30 and belongs to a later segment.
      if (segment.isFile || start < segment.start || start - segment.start >= segment.size) {
        continue;
      }
      // A segment's index is its place in the source's memory, so a stream position is carried
      // over by its distance from the segment's start. For a segment at 80 of size 30 with index
      // 500, start 100 gives offset 520 and reach 10, and a request for 16 bytes yields 10.
      const std::uint64_t offset = segment.index + (start - segment.start);
      const std::uint64_t reach = segment.size - (start - segment.start);
      platform::ByteView bytes;
      const platform::ByteView memory(source_.memory.data(), source_.memory.size());
      // The offset is compared in 64 bits before the cast, since a large one could otherwise be
      // cut to a small, valid-looking number where size_t has 32 bits.
      if (offset > memory.size() ||
          !memory.Slice(static_cast<std::size_t>(offset),
                        static_cast<std::size_t>(size < reach ? size : reach), bytes)) {
        return platform::ByteView();
      }
      return bytes;
    }
    return platform::ByteView();
  }

  // Held by reference, so the PackSource must outlive this object.
  const packer::PackSource& source_;
};

// An entry's name: the bytes of its window up to the zero byte; false when the window
// holds none.
bool EntryName(const package::EntrySource& source, const package::EntryRecord& entry,
               std::string& name) {
  const platform::ByteView window = source.NameWindow(entry);
  // An empty window is not searched, as its data pointer may be null.
  const void* zero = window.empty() ? nullptr : std::memchr(window.data(), 0, window.size());
  if (zero == nullptr) return false;
  name.assign(reinterpret_cast<const char*>(window.data()),
              static_cast<const std::uint8_t*>(zero) - window.data());
  return true;
}

// A name as the messages show it: printable ASCII as it stands, other bytes as \xNN.
std::string Shown(const std::string& name) {
  std::string shown;
  for (const char ch : name) {
    // Without the cast, a byte such as 0xE9 in a signed char would reach the format as a negative
    // number and print as a run of F digits cut off by the buffer.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F) {
      shown += ch;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
      shown += escaped;
    }
  }
  return shown;
}

// Picks the faults that a second look at an entry's name or path length can pin on one entry.
// DescribeEntryFault reports the others by their general name, without walking the table.
bool IsPathFault(package::PackageFault fault) {
  switch (fault) {
    case package::PackageFault::kUnsafeName:
    case package::PackageFault::kMalformedName:
    case package::PackageFault::kDeviceName:
    case package::PackageFault::kTrailingDotOrBlank:
    case package::PackageFault::kPathTooLong:
      return true;
    default:
      return false;
  }
}

// The limit a path of this kind must stay within, in characters without the terminator.
std::size_t PathLimit(bool isFile) {
  return isFile ? package::kMaxFilePath - 1 : package::kMaxFolderPath - 1;
}

}  // namespace

bool BaseLengthFrom(const Arguments& args, const char* command, std::size_t& baseLength) {
  // Set before anything is parsed, so the caller holds the default both when the option is absent
  // and when its value is refused.
  baseLength = kDefaultBaseLength;
  const std::string* text = args.Value(kBaseLengthOption.longName);
  if (text == nullptr) return true;
  std::size_t value = 0;
  // Four digits at most keep an accepted value below 10000, so it cannot overflow. Leading zeros
  // count as digits: "0066" passes as 66, "00066" is refused.
  bool ok = !text->empty() && text->size() <= 4;
  for (const char c : *text) {
    if (c < '0' || c > '9') ok = false;
    // For a letter or an overlong text the unsigned arithmetic may wrap, but ok is already false
    // by then and the value is not used.
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  if (!ok || value < kMinBaseLength || value > kMaxBaseLength) {
    std::fprintf(stderr, "setupkit %s: --base-length takes a number from %zu to %zu\n", command,
                 kMinBaseLength, kMaxBaseLength);
    return false;
  }
  baseLength = value;
  return true;
}

// The base length already includes its own trailing backslash; the 1 is for the one after the
// slot's folder. A base of 66 and the folder install_data (12 characters) give 79. The slot is
// used as an index unchecked, so it must be below kPayloadSlotCount.
std::size_t SlotTargetLength(std::size_t baseLength, unsigned slot) {
  return baseLength + std::strlen(payload::kPayloadSlots[slot].dataName) + 1;
}

std::string DescribeEntryFault(package::PackageFault fault, const package::PackageHeader& header,
                               const package::EntrySource& source, std::size_t baseLength,
                               std::size_t targetLength, const char* where) {
  const std::string general = package::PackageFaultName(fault);
  if (!IsPathFault(fault)) return general;
  const platform::ByteView table = source.Table();
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    package::EntryRecord entry{};
    std::string name;
    // A record or name that cannot be read ends the search, and the message falls back to the
    // general name.
    if (!package::ReadEntry(table, i, entry) || !EntryName(source, entry, name)) break;
    const bool isFile = entry.isFile != 0;
    // The name is judged by itself before its length under the target folder, so an entry with
    // both problems is reported for its name.
    const package::PackageFault own = package::CheckEntryName(name.data(), name.size(), isFile);
    if (own != package::PackageFault::kNone) {
      return general + ": \"" + Shown(name) + "\"";
    }
    // Entry names run from the target folder, whose length includes the backslash, so the sum is
    // the full path: a target of 79 and a name of 200 characters make 279.
    const std::size_t path = targetLength + name.size();
    if (path > PathLimit(isFile)) {
      return "path too long: the " + std::string(isFile ? "file" : "folder") + " \"" + Shown(name) +
             "\" (" + std::to_string(name.size()) + " characters) under " + where +
             "\\ in a base folder of " + std::to_string(baseLength) +
             " characters makes a path of " + std::to_string(path) + " characters, beyond the " +
             std::to_string(PathLimit(isFile)) + " that Windows " + (isFile ? "opens" : "creates") +
             " (--base-length sets the base folder's length)";
    }
  }
  return general;
}

bool CheckPreparedEntries(const packer::PackSource& prepared, std::size_t baseLength,
                          std::size_t targetLength, const char* where, std::string& error) {
  const PreparedSource source(prepared);
  std::uint32_t longest = 0;
  const package::PackageFault fault =
      package::CheckEntries(prepared.header, source, targetLength, longest);
  // The call repeats itself along the chain of alternatives until one fails or none is left. A
  // fault is described from the layout it was found in, and later layouts are then not checked.
  if (fault == package::PackageFault::kNone) {
    // Either layout may be the one written.
    return !prepared.alternative ||
           CheckPreparedEntries(*prepared.alternative, baseLength, targetLength, where, error);
  }
  error = DescribeEntryFault(fault, prepared.header, source, baseLength, targetLength, where);
  return false;
}

bool CheckPreparedSlot(const packer::PackSource& prepared, std::size_t baseLength, unsigned slot,
                       std::string& error) {
  const char* where = payload::kPayloadSlots[slot].dataName;
  if (!CheckPreparedEntries(prepared, baseLength, SlotTargetLength(baseLength, slot), where,
                            error)) {
    return false;
  }
  // Asked only after the entry checks have passed, so a damaged table is reported as such and not
  // as a missing setup program.
  if (slot == payload::kInstallerSlot &&
      !HasSetupProgram(prepared.header, PreparedSource(prepared))) {
    error = NoSetupProgramText();
    return false;
  }
  return true;
}

bool HasSetupProgram(const package::PackageHeader& header, const package::EntrySource& source) {
  const platform::ByteView table = source.Table();
  const std::size_t length = std::strlen(contract::kInstallerProgram);
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    package::EntryRecord entry{};
    std::string name;
    if (!package::ReadEntry(table, i, entry) || !EntryName(source, entry, name)) return false;
    // Equal lengths keep the index k below within both texts. They also rule out names that merely
    // begin with the program's name.
    if (entry.isFile == 0 || name.size() != length) continue;
    bool same = true;
    for (std::size_t k = 0; k < length && same; ++k) {
      const char a = name[k];
      const char b = contract::kInstallerProgram[k];
      // Folds ASCII letters only, by arithmetic and not by locale: 'S' is 83, and 83 - 65 + 97
      // gives 115, which is 's'.
      same =
          (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b);
    }
    if (same) return true;
  }
  return false;
}

std::string NoSetupProgramText() {
  return std::string("no setup program: the installer side needs ") + contract::kInstallerProgram +
         " at its top, or the installer starts nothing";
}

bool CheckPayloadFiles(const char* command, const std::vector<payload::PayloadFile>& files,
                       std::size_t baseLength, bool quiet) {
  for (const payload::PayloadFile& file : files) {
    // The count itself is no valid index, so it stands for "no slot has this section name".
    unsigned slot = payload::kPayloadSlotCount;
    for (unsigned s = 0; s < payload::kPayloadSlotCount; ++s) {
      if (std::strcmp(payload::kPayloadSlots[s].sectionName, file.sectionName) == 0) slot = s;
    }
    if (slot == payload::kPayloadSlotCount) continue;  // no slot: make's own error
    platform::File opened;
    std::uint64_t size = 0;
    // Unreadable files are left to make, which reports them as the stub's make mode does.
    if (!opened.OpenForReadShared(file.path) || !opened.Size(size)) continue;
    if (size == 0) {
      if (!quiet) {
        std::fprintf(stderr,
                     "setupkit %s: note: %s is empty: the %s section carries no package, and "
                     "the stub skips it\n",
                     command, file.path, file.sectionName);
      }
      continue;
    }
    if (size > 0xFFFFFFFFull) continue;  // beyond the size word: make's own error
    // Read through a bounded window, as the stub reads it: never whole in memory.
    bool hasSetupProgram = false;
    const std::string fault = CheckSlotPackage(platform::FileRangeSource(opened, 0, size), slot,
                                               baseLength, hasSetupProgram);
    // The first refused file ends the check, so the files after it are not looked at.
    if (!fault.empty()) {
      std::fprintf(stderr, "setupkit %s: %s is not a package the stub accepts for %s: %s\n",
                   command, file.path, file.sectionName, fault.c_str());
      return false;
    }
    // Quiet drops this warning and the note on empty files, but not the refusal above.
    if (slot == payload::kInstallerSlot && !hasSetupProgram && !quiet) {
      std::fprintf(stderr, "setupkit %s: warning: %s: %s\n", command, file.path,
                   NoSetupProgramText().c_str());
    }
  }
  return true;
}

}  // namespace setupkit
