#include "package/PackageCheck.h"

#include <LzmaDec.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace package {

namespace {

void* LzmaAlloc(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void LzmaFree(void*, void* address) { std::free(address); }
ISzAlloc gLzmaAllocator = {LzmaAlloc, LzmaFree};

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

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
  }
  return "unknown";
}

PackageFault CheckPackagePrefix(const std::uint8_t* package, std::uint32_t packageSize,
                                PackageLayout& layout) {
  if (package == nullptr || packageSize < kPrefixSize) return PackageFault::kTooSmall;
  layout.header = ReadHeader(package);
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkRecord chunk = ReadChunkRecord(package, k);
    layout.chunks[k] = chunk;
    if (static_cast<std::uint64_t>(chunk.packedOffset) + chunk.packedSize > packageSize) {
      return PackageFault::kChunkOutOfBounds;
    }
    if (chunk.packedSize < 5) return PackageFault::kChunkTooShort;
    if (chunk.propsSize != kPropsSize) return PackageFault::kBadPropsSize;
    if (chunk.props[0] >= kPropsByteLimit) return PackageFault::kBadPropsByte;
    layout.chunkStart[k] = static_cast<std::uint32_t>(total);  // total <= 2^32 - 1 here
    total += chunk.unpackedSize;
    if (total > 0xFFFFFFFFull) return PackageFault::kTotalMismatch;
  }
  const PackageHeader& header = layout.header;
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

PackageFault CheckDecodedChunk(int decodeResult, std::size_t produced, std::uint32_t unpackedSize) {
  if (decodeResult != SZ_OK) return PackageFault::kChunkDecodeFailed;
  if (produced != unpackedSize) return PackageFault::kChunkShort;
  return PackageFault::kNone;
}

bool IsDeviceName(const char* component, std::size_t length) {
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

PackageFault CheckEntryName(const char* name, std::size_t length, bool isFile) {
  if (length == 0) return PackageFault::kMalformedName;
  if (IsSeparator(name[0])) return PackageFault::kUnsafeName;
  if (std::memchr(name, ':', length) != nullptr) return PackageFault::kUnsafeName;
  if (isFile && IsSeparator(name[length - 1])) return PackageFault::kMalformedName;
  if (!isFile && name[length - 1] != '\\') return PackageFault::kMalformedName;
  // Components between separators; a folder's trailing backslash ends the last one.
  std::size_t start = 0;
  while (start < length) {
    std::size_t end = start;
    while (end < length && !IsSeparator(name[end])) ++end;
    const std::size_t size = end - start;
    if (size == 0) return PackageFault::kMalformedName;
    if (name[start] == '.' && (size == 1 || (size == 2 && name[start + 1] == '.'))) {
      return PackageFault::kUnsafeName;
    }
    start = end + 1;
  }
  return PackageFault::kNone;
}

PackageFault CheckEntryTable(const std::uint8_t* stream, std::uint32_t unpackedTotal,
                             const PackageHeader& header, std::uint32_t& longestName) {
  longestName = 0;
  if (static_cast<std::uint64_t>(header.entryCount) * kEntrySize > unpackedTotal) {
    return PackageFault::kTableTooLarge;
  }
  std::uint32_t files = 0;
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    const EntryRecord entry = ReadEntry(stream + static_cast<std::size_t>(i) * kEntrySize);
    if (entry.nameOffset >= unpackedTotal) return PackageFault::kNameOutOfBounds;
    const std::uint32_t room = unpackedTotal - entry.nameOffset;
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
      if (static_cast<std::uint64_t>(entry.dataOffset) + entry.size > unpackedTotal) {
        return PackageFault::kDataOutOfBounds;
      }
    }
    const PackageFault nameFault =
        CheckEntryName(reinterpret_cast<const char*>(stream + entry.nameOffset), length, isFile);
    if (nameFault != PackageFault::kNone) return nameFault;
    if (length > longestName) longestName = length;
  }
  if (files != header.fileCount) return PackageFault::kFileCountMismatch;
  return PackageFault::kNone;
}

int DecodeChunk(const std::uint8_t* source, std::uint32_t sourceSize, const std::uint8_t* props,
                std::uint32_t propsSize, std::uint8_t* destination, std::uint32_t destinationSize,
                std::size_t& produced) {
  SizeT destinationLength = destinationSize;
  SizeT sourceLength = sourceSize;
  ELzmaStatus status = LZMA_STATUS_NOT_FINISHED;
  const SRes result = LzmaDecode(destination, &destinationLength, source, &sourceLength, props,
                                 propsSize, LZMA_FINISH_ANY, &status, &gLzmaAllocator);
  produced = destinationLength;
  return result;
}

PackageFault CheckPackage(const std::uint8_t* package, std::uint32_t packageSize,
                          std::uint32_t decodeLimit) {
  PackageLayout layout;
  PackageFault fault = CheckPackagePrefix(package, packageSize, layout);
  if (fault != PackageFault::kNone) return fault;
  const std::uint32_t total = layout.header.unpackedTotal;
  if (total > decodeLimit) return PackageFault::kBufferTooLarge;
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
  return CheckEntryTable(stream.get(), total, layout.header, longestName);
}

}  // namespace package
