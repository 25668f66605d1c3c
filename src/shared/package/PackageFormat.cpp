/*
 * Converts the package's fixed-size records between little-endian bytes and structs: the header,
 * the chunk records behind it, and the entry records of the unpacked table. The readers slice a
 * whole record first and fail with kErrorInvalidData when it does not fit. The writers test no
 * bounds, so their caller must supply the room. Field offsets in a reader and its writer must be
 * changed together.
 */
#include "package/PackageFormat.h"

#include <cstring>

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace package {

namespace {

platform::Result Truncated(const char* what) {
  return platform::Result::Failure(platform::kErrorInvalidData, what);
}

// The record at [offset, offset + size) of `bytes`, or false.
bool Record(platform::ByteView bytes, std::uint64_t offset, std::uint32_t size,
            platform::ByteView& record) {
  // Where size_t has 32 bits, a larger offset would be cut by the cast and could land inside the
  // buffer; the comparison refuses it first.
  return offset <= static_cast<std::size_t>(-1) &&
         bytes.Slice(static_cast<std::size_t>(offset), size, record);
}

std::uint32_t U32(platform::ByteView record, std::size_t offset) {
  std::uint32_t value = 0;
  // The record was sliced whole, so every field lies inside it.
  (void)record.ReadU32(offset, value);
  return value;
}

}  // namespace

platform::Result ReadHeader(platform::ByteView package, PackageHeader& header) {
  platform::ByteView r;
  if (!Record(package, 0, kHeaderSize, r)) return Truncated("Reading the package header");
  header = PackageHeader{U32(r, 0), U32(r, 4), U32(r, 8), U32(r, 12)};
  return platform::Success();
}

platform::Result ReadChunkRecord(platform::ByteView package, std::uint32_t index,
                                 ChunkRecord& chunk) {
  platform::ByteView r;
  const std::uint64_t offset = kHeaderSize + static_cast<std::uint64_t>(index) * kChunkRecordSize;
  if (index >= kChunkCount || !Record(package, offset, kChunkRecordSize, r)) {
    return Truncated("Reading a chunk record");
  }
  chunk = ChunkRecord{U32(r, 0), U32(r, 4), U32(r, 8), U32(r, 12), {}};
  std::memcpy(chunk.props, r.data() + 16, kPropsSize);
  return platform::Success();
}

platform::Result ReadEntry(platform::ByteView table, std::uint32_t index, EntryRecord& entry) {
  platform::ByteView r;
  if (!Record(table, static_cast<std::uint64_t>(index) * kEntrySize, kEntrySize, r)) {
    return Truncated("Reading an entry record");
  }
  // The stored order differs from the struct's: the check kind lies at byte 12 and the size at
  // byte 16, while the struct takes the size first.
  entry = EntryRecord{U32(r, 0), U32(r, 4), U32(r, 8), U32(r, 16), U32(r, 12), U32(r, 20)};
  return platform::Success();
}

void WriteHeader(std::uint8_t* p, const PackageHeader& header) {
  platform::StoreU32(p, header.entryCount);
  platform::StoreU32(p + 4, header.fileCount);
  platform::StoreU32(p + 8, header.tableSize);
  platform::StoreU32(p + 12, header.unpackedTotal);
}

void WriteChunkRecord(std::uint8_t* prefix, std::uint32_t index, const ChunkRecord& chunk) {
  // Counted from the start of the package, unlike WriteEntry, whose pointer is the record itself.
  std::uint8_t* p = prefix + kHeaderSize + index * kChunkRecordSize;
  platform::StoreU32(p, chunk.packedSize);
  platform::StoreU32(p + 4, chunk.packedOffset);
  platform::StoreU32(p + 8, chunk.unpackedSize);
  platform::StoreU32(p + 12, chunk.propsSize);
  std::memcpy(p + 16, chunk.props, kPropsSize);
  // The five property bytes end at byte 20; bytes 21 to 23 are zeroed so that the output does not
  // depend on what the buffer held.
  std::memset(p + 21, 0, 3);
}

void WriteEntry(std::uint8_t* p, const EntryRecord& entry) {
  std::memset(p, 0, kEntrySize);
  platform::StoreU32(p, entry.isFile);
  platform::StoreU32(p + 4, entry.nameOffset);
  platform::StoreU32(p + 8, entry.dataOffset);
  platform::StoreU32(p + 12, entry.checkKind);
  platform::StoreU32(p + 16, entry.size);
  platform::StoreU32(p + 20, entry.check);
}

}  // namespace package
