// The package format: a header and a table of five chunk records, then five raw LZMA
// streams that decode, back to back, into one unpacked stream (entry table, file
// contents, names). All numbers are 32-bit little-endian. Records are read and written
// field by field through these helpers, never by casting bytes to structures.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_view.h"
#include "platform/result.h"

namespace package {

constexpr std::uint32_t kChunkCount = 5;
constexpr std::uint32_t kHeaderSize = 16;
constexpr std::uint32_t kChunkRecordSize = 24;
constexpr std::uint32_t kPrefixSize = kHeaderSize + kChunkCount * kChunkRecordSize;  // 136
constexpr std::uint32_t kEntrySize = 24;
constexpr std::uint32_t kPropsSize = 5;
// (pb * 5 + lp) * 9 + lc must stay below this.
constexpr std::uint8_t kPropsByteLimit = 9 * 5 * 5;

// lc 3, lp 0, pb 2, 16 MiB dictionary: the properties every packed chunk carries.
constexpr std::uint32_t kDictionarySize = 1u << 24;
constexpr std::uint8_t kPackProps[kPropsSize] = {0x5D, 0x00, 0x00, 0x00, 0x01};

struct PackageHeader {
  std::uint32_t entryCount;
  std::uint32_t fileCount;
  std::uint32_t tableSize;
  std::uint32_t unpackedTotal;
};

struct ChunkRecord {
  std::uint32_t packedSize;
  std::uint32_t packedOffset;
  std::uint32_t unpackedSize;
  std::uint32_t propsSize;
  std::uint8_t props[kPropsSize];
};

// The words at offsets 12 and 20 were reserved (zero) when the format was fixed, and
// readers before checksums ignore them. Packages made since carry a file's check there:
// `checkKind` (offset 12) says what `check` (offset 20) holds. Zero, as in every older
// package, means no check; a kind a reader does not know is treated the same, so that
// another kind can be added later without breaking those readers.
constexpr std::uint32_t kCheckNone = 0;
// The CRC-32 (IEEE 802.3, as zlib and 7-Zip compute it) of the file's content; the kind
// word reads "CR32" in a dump.
constexpr std::uint32_t kCheckCrc32 = 0x32335243;

struct EntryRecord {
  std::uint32_t isFile;
  std::uint32_t nameOffset;
  std::uint32_t dataOffset;
  std::uint32_t size;
  std::uint32_t checkKind = kCheckNone;
  std::uint32_t check = 0;
};

// Reads of untrusted bytes: each fails (kErrorInvalidData, the value untouched) when the
// record does not lie whole inside the view.
// The header at the start of `package`.
platform::Result ReadHeader(platform::ByteView package, PackageHeader& header);
// Record `index` of the chunk table that follows the header at the start of `package`.
platform::Result ReadChunkRecord(platform::ByteView package, std::uint32_t index,
                                 ChunkRecord& chunk);
// Record `index` of the entry table at the start of `table`.
platform::Result ReadEntry(platform::ByteView table, std::uint32_t index, EntryRecord& entry);

// Writes into buffers the packer sized itself.
void WriteHeader(std::uint8_t* p, const PackageHeader& header);
void WriteChunkRecord(std::uint8_t* prefix, std::uint32_t index, const ChunkRecord& chunk);
void WriteEntry(std::uint8_t* p, const EntryRecord& entry);

}  // namespace package
