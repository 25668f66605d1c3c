// The files' checks over the unpacked stream. Every file entry whose checkKind is
// kCheckCrc32 is checked against its CRC-32; any other kind (zeros in packages made before
// checks) is not checked. The stream is fed chunk by chunk as it is decoded: each chunk's
// bytes in order from its start, in pieces of any size, and different chunks at the same
// time on different threads. A file's parts in different chunks are checked apart and
// joined with Crc32Combine; files that share content are each checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "platform/byte_view.h"

namespace package {

class ContentCheck {
 public:
  ContentCheck() = default;
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;

  // From the entry table (`entryCount` records at the start of `table`) and where each
  // chunk starts in the stream of `unpackedTotal` bytes. kNoMemory when there is no room
  // for the files' state. Before the table's own checks may run: a range beyond the
  // stream is cut at its end (those checks refuse it).
  PackageFault Prepare(platform::ByteView table, std::uint32_t entryCount,
                       const std::uint32_t (&chunkStart)[kChunkCount], std::uint32_t unpackedTotal);

  // `size` bytes of chunk `chunk` that start at `offset` in the stream; the next piece of
  // the same chunk starts where this one ends.
  void Feed(std::uint32_t chunk, std::uint64_t offset, const std::uint8_t* data, std::size_t size);

  // Once every chunk was fed whole: kNone, or kContentMismatch when a file's content does
  // not match its check (FirstMismatch names the first such entry in entry order).
  PackageFault Verify();

  // The memory Prepare takes for `files` checked files, for readers that bound theirs.
  static std::uint64_t StateBytes(std::uint32_t files);

  // How many files carry a check.
  std::uint32_t CheckedFiles() const { return count_; }
  std::uint32_t FirstMismatch() const { return firstMismatch_; }

 private:
  struct File {
    std::uint32_t entry;
    std::uint32_t expected;
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t part[kChunkCount];  // the CRC of the file's bytes in each chunk
  };
  // One chunk's sweep: the files whose start it has passed, and those of them that
  // reach beyond its position.
  struct Sweep {
    std::uint32_t next = 0;
    std::uint32_t activeCount = 0;
    std::uint32_t* active = nullptr;  // room for every file
  };

  std::uint64_t PartLength(const File& file, std::uint32_t chunk) const;

  std::unique_ptr<File[]> files_;  // by start
  std::unique_ptr<std::uint32_t[]> activeRoom_;
  Sweep sweeps_[kChunkCount];
  std::uint64_t chunkStart_[kChunkCount + 1] = {};
  std::uint32_t count_ = 0;
  std::uint32_t firstMismatch_ = 0;
};

}  // namespace package
