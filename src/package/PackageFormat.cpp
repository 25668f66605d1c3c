/*
 * Converts the package's header, chunk records and entries between raw bytes and structs at fixed
 * offsets. Each reader and writer pair must agree on the offsets, and none checks bounds, so
 * callers must first make sure the bytes exist.
 */
#include "package/PackageFormat.h"

#include <cstring>

namespace package {

PackageHeader ReadHeader(const std::uint8_t* p) {
  return PackageHeader{ReadU32(p), ReadU32(p + 4), ReadU32(p + 8), ReadU32(p + 12)};
}

void WriteHeader(std::uint8_t* p, const PackageHeader& header) {
  WriteU32(p, header.entryCount);
  WriteU32(p + 4, header.fileCount);
  WriteU32(p + 8, header.tableSize);
  WriteU32(p + 12, header.unpackedTotal);
}

// `prefix` is the start of the package, not of the chunk table.
ChunkRecord ReadChunkRecord(const std::uint8_t* prefix, std::uint32_t index) {
  const std::uint8_t* p = prefix + kHeaderSize + index * kChunkRecordSize;
  ChunkRecord chunk{ReadU32(p), ReadU32(p + 4), ReadU32(p + 8), ReadU32(p + 12), {}};
  std::memcpy(chunk.props, p + 16, kPropsSize);
  return chunk;
}

void WriteChunkRecord(std::uint8_t* prefix, std::uint32_t index, const ChunkRecord& chunk) {
  std::uint8_t* p = prefix + kHeaderSize + index * kChunkRecordSize;
  WriteU32(p, chunk.packedSize);
  WriteU32(p + 4, chunk.packedOffset);
  WriteU32(p + 8, chunk.unpackedSize);
  WriteU32(p + 12, chunk.propsSize);
  std::memcpy(p + 16, chunk.props, kPropsSize);
  // The properties end at byte 21; zeroing three more fills the record to 24 bytes.
  std::memset(p + 21, 0, 3);
}

EntryRecord ReadEntry(const std::uint8_t* p) {
  // Bytes 12 to 15 are skipped; WriteEntry leaves them zero.
  return EntryRecord{ReadU32(p), ReadU32(p + 4), ReadU32(p + 8), ReadU32(p + 16)};
}

void WriteEntry(std::uint8_t* p, const EntryRecord& entry) {
  std::memset(p, 0, kEntrySize);
  WriteU32(p, entry.isFile);
  WriteU32(p + 4, entry.nameOffset);
  WriteU32(p + 8, entry.dataOffset);
  WriteU32(p + 16, entry.size);
}

}  // namespace package
