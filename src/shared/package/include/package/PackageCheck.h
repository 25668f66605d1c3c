// The checks a package passes before the engine creates anything: the faults, the rules
// for names and the entry table's checks. They are pure functions over bytes, so that
// they are tested and fuzzed without threads or files; PackageReader runs them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/PackageFormat.h"
#include "platform/byte_view.h"
#include "platform/paths.h"

namespace package {

enum class PackageFault {
  kNone,
  // header and chunk table
  kTooSmall,          // fewer than 136 bytes
  kChunkOutOfBounds,  // packedOffset + packedSize beyond the package
  kChunkTooShort,     // packedSize below 5
  kBadPropsSize,      // propsSize other than 5
  kBadPropsByte,      // props byte 0 at or above 225
  kTotalMismatch,     // the unpackedSize values do not add up to unpackedTotal
  kBufferTooLarge,    // unpackedTotal + 136 does not fit the address space
  kTableTooLarge,     // entryCount * 24 beyond unpackedTotal
  kFileCountTooHigh,  // more files than entries
  // decoding
  kChunkDecodeFailed,  // the decoder reported an error
  kChunkShort,         // a chunk produced fewer bytes than its unpackedSize
  kChunkUnclean,       // a chunk's stream goes on, or its coder is unfinished, after them
  // entry table
  kNameOutOfBounds,     // nameOffset beyond the stream
  kNameUnterminated,    // no zero byte before the end of the stream
  kDataOutOfBounds,     // dataOffset + size beyond the stream
  kFileCountMismatch,   // fileCount differs from the number of file entries
  kUnsafeName,          // absolute, drive, colon, "." or ".." component
  kMalformedName,       // empty, empty component, folder without trailing backslash, a
                        // backslash behind a byte of 0x80 or more, ...
  kDeviceName,          // a component names a device (CON, NUL, COM1, lpt2.txt, ...)
  kTrailingDotOrBlank,  // a component ends in a dot or a blank, which Windows drops
  kTwinPath,            // two entries name one path when letter case is ignored
  kFolderMissing,       // a file whose folder has no earlier entry
  kPathTooLong,         // a path beyond the system's limit under the target folder
  // content
  kContentMismatch,  // a file's content does not match its check
  kNoMemory,         // no room to decode or to compare the names
  kReadFailed,       // the package's bytes could not be read (PackageReader::ReadError says why)
  // a limit of the reader's user (setupkit inspect's memory bounds) stopped the checks
  kNotChecked,
};

const char* PackageFaultName(PackageFault fault);

// The longest entry name the reader accepts: a longer one could never be created through
// the engine's folder work area, and the cap keeps the name scans linear.
constexpr std::uint32_t kMaxEntryNameLength = platform::kPathBuffer - 1;

// The system's path limits (the platform's path-length policy).
using platform::kMaxFilePath;
using platform::kMaxFolderPath;

// The device names are a Windows path rule (the platform's).
using platform::IsDeviceName;

// One entry name of `length` bytes (without its zero byte).
PackageFault CheckEntryName(const char* name, std::size_t length, bool isFile);

class NameIndex;

// The entry table's checks, one entry at a time in table order, so that a reader need not
// hold the whole stream (setupkit inspect keeps the table and the names only): each name
// and the names together: no two entries name one path (letter case ignored, a folder's
// backslash too), every file's folder has an earlier entry, and every path fits the
// system's limits behind a target folder of `targetLength` characters (its trailing
// backslash included). PackageReader runs them through CheckEntries. The names are
// copied, so memory grows with the names' total length.
class EntryTableCheck {
 public:
  EntryTableCheck(const PackageHeader& header, std::uint32_t unpackedTotal,
                  std::size_t targetLength = 0);
  ~EntryTableCheck();
  EntryTableCheck(const EntryTableCheck&) = delete;
  EntryTableCheck& operator=(const EntryTableCheck&) = delete;
  // The table against the stream's length; first, before any entry.
  PackageFault Start();
  // How many bytes of the stream, from the entry's nameOffset, Next reads: at most
  // kMaxEntryNameLength + 1, and none for a name that starts outside the stream.
  static std::uint32_t NameWindow(const EntryRecord& entry, std::uint32_t unpackedTotal);
  // The next entry; `name` holds NameWindow(entry) bytes of the stream from nameOffset.
  PackageFault Next(const EntryRecord& entry, platform::ByteView name);
  // After the last entry: what needs the whole table.
  PackageFault Finish() const;
  std::uint32_t LongestName() const { return longestName_; }

 private:
  PackageHeader header_;
  std::uint32_t unpackedTotal_;
  std::size_t targetLength_;
  NameIndex* names_ = nullptr;
  std::uint32_t next_ = 0;
  std::uint32_t files_ = 0;
  std::uint32_t longestName_ = 0;
};

}  // namespace package
