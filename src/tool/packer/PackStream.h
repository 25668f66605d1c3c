// The packer's reading and spooling: a chunk's range of the unpacked stream read straight
// from the source's memory and files, and the compressed chunks held in one spool file
// until the package is put together.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packer/Packer.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace packer {

// A stretch of one file's content as one chunk's encoder read it, with its CRC-32.
struct FilePiece {
  std::size_t entry;
  std::uint64_t length;
  std::uint32_t crc;
};

// Opens a listed file for reading, refusing one that is no longer the file listed.
platform::Result OpenListedFile(const PackEntry& entry, platform::File& file);

// Reads bytes [start, start + size) of a source's unpacked stream. Each file is opened
// (and checked again) when the range reaches it; the CRC-32 of what was read from it is
// kept as a FilePiece.
class ChunkReader {
 public:
  ChunkReader(const PackSource& source, std::uint64_t start, std::uint64_t size);
  // Fills up to `size` bytes at `buffer` and sets `size` to how many; 0 at the end. False
  // on failure (see failure()).
  bool Read(std::uint8_t* buffer, std::size_t& size);
  const platform::Result& failure() const { return failure_; }
  const std::string& failedPath() const { return failedPath_; }
  const std::vector<FilePiece>& pieces() const { return pieces_; }

 private:
  bool Fail(const platform::Result& failure, const std::string& path);
  bool ReadFromFile(const StreamSegment& segment, std::uint8_t* buffer, std::size_t& size);

  const PackSource& source_;
  std::uint64_t position_;
  std::uint64_t end_;
  std::size_t segment_ = 0;
  platform::File file_;
  bool fileOpen_ = false;
  FilePiece piece_{};
  std::vector<FilePiece> pieces_;
  platform::Result failure_;
  std::string failedPath_;
};

// Where the compressed chunks wait: one file beside the output that every encoder writes
// to at offsets it reserves, or memory when there is no output file.
class Spool {
 public:
  // In memory when `beside` is empty.
  platform::Result Create(const std::string& beside, platform::FailureRecord& record);
  bool inMemory() const { return !file_.file().IsOpen(); }
  // Reserves `size` bytes and returns their offset.
  std::uint64_t Reserve(std::uint64_t size) { return end_.fetch_add(size); }
  platform::File& file() { return file_.file(); }
  const std::string& path() const { return file_.temporaryPath(); }

 private:
  platform::OutputFile file_;  // never committed: removed when the spool ends
  std::atomic<std::uint64_t> end_{0};
};

// One chunk's compressed bytes: gathered in a buffer and written to the spool in blocks,
// or kept whole when the spool is in memory.
class ChunkOutput {
 public:
  explicit ChunkOutput(Spool& spool) : spool_(spool) {}
  bool Write(const std::uint8_t* data, std::size_t size);
  // Writes what the buffer still holds.
  bool Finish();
  std::uint64_t size() const { return size_; }
  const platform::Result& failure() const { return failure_; }
  const std::string& spoolPath() const { return spool_.path(); }
  // Writes the chunk's bytes, in order, to `sink`, and frees the buffer.
  platform::Result CopyTo(PackageSink& sink, platform::FailureRecord& record);

 private:
  struct Block {
    std::uint64_t offset;
    std::uint32_t size;
  };
  bool Flush();

  Spool& spool_;
  std::vector<std::uint8_t> buffer_;
  std::vector<Block> blocks_;
  std::uint64_t size_ = 0;
  platform::Result failure_;
};

}  // namespace packer
