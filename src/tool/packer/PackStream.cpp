/*
 * Feeds each chunk's encoder from the source and collects what it produces. A ChunkReader walks
 * the segments across its range, copying from memory or reading listed files, and records a CRC
 * piece for each file stretch, which the assembly later joins and compares. A ChunkOutput buffers
 * compressed bytes and moves them in blocks to the Spool that the outputs share, where an atomic
 * counter hands out offsets. CopyTo comes last, after Finish has succeeded. Reader and output both
 * keep their first failure and refuse further work after it.
 */
#include "PackStream.h"

#include <algorithm>
#include <cstring>

#include "package/Crc32.h"

namespace packer {

namespace {

// What a chunk's output gathers before it goes to the spool.
constexpr std::size_t kSpoolBlock = 1u << 20;

platform::Result Refused(const char* what) {
  return platform::Result::Failure(kErrorRefused, what);
}

}  // namespace

platform::Result OpenListedFile(const PackEntry& entry, platform::File& file) {
  platform::FileIdentity identity;
  if (!platform::OpenRegularForRead(file, entry.sourcePath.c_str(), identity)) {
    const platform::ErrorCode code = platform::GetLastErrorCode();
    if (code == platform::kErrorStoppedOnSymlink) {
      return Refused("file replaced by a symbolic link while packing");
    }
    if (code == platform::kErrorBadFileType) {
      return Refused("file replaced by a pipe, device or socket while packing");
    }
    return platform::LastErrorResult("cannot open");
  }
  if (!platform::SameFile(identity, entry.identity)) return Refused("file replaced while packing");
  std::uint64_t size = 0;
  if (!file.Size(size)) return platform::LastErrorResult("cannot read the size of");
  if (size != entry.size) return Refused("file changed while packing");
  return platform::Success();
}

// Relies on segments sorted by start. With starts 0, 100, 100 and 250, where the second is empty,
// a start of 120 finds 250 as the first later one and steps back to index 2.
ChunkReader::ChunkReader(const PackSource& source, std::uint64_t start, std::uint64_t size)
    : source_(source), position_(start), end_(start + size) {
  // The segment holding `start`: the last one that begins at or before it.
  const auto after = std::upper_bound(
      source.segments.begin(), source.segments.end(), start,
      [](std::uint64_t offset, const StreamSegment& s) { return offset < s.start; });
  segment_ = after == source.segments.begin()
                 ? 0
                 : static_cast<std::size_t>(after - source.segments.begin()) - 1;
}

bool ChunkReader::Fail(const platform::Result& failure, const std::string& path) {
  failure_ = failure;
  failedPath_ = path;
  return false;
}

// One call serves at most one segment, so a count below the request is normal and callers loop
// until it is 0. `size` is cleared first, so a failed call reports no bytes.
bool ChunkReader::Read(std::uint8_t* buffer, std::size_t& size) {
  const std::size_t wanted = size;
  size = 0;
  if (!failure_) return false;
  while (size == 0 && position_ < end_ && wanted != 0) {
    // Skips empty segments and those that end here.
    while (segment_ < source_.segments.size() &&
           position_ >= source_.segments[segment_].start + source_.segments[segment_].size) {
      ++segment_;
    }
    if (segment_ == source_.segments.size()) {
      return Fail(Refused("the stream's layout does not cover its length"), std::string());
    }
    const StreamSegment& s = source_.segments[segment_];
    // Never crosses the segment or the chunk: at position 200, in a segment covering 100 to 250
    // with the range ending at 300, 50 bytes are left.
    const std::uint64_t left = std::min(end_, s.start + s.size) - position_;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, wanted));
    if (s.isFile) {
      if (!ReadFromFile(s, buffer, take)) return false;
    } else {
      // For a memory segment `index` is a byte offset into `memory`; for a file segment it is the
      // entry's number.
      std::memcpy(buffer, source_.memory.data() + s.index + (position_ - s.start), take);
    }
    position_ += take;
    size = take;
  }
  return true;
}

bool ChunkReader::ReadFromFile(const StreamSegment& segment, std::uint8_t* buffer,
                               std::size_t& size) {
  const PackEntry& entry = source_.entries[segment.index];
  const std::uint64_t inFile = position_ - segment.start;
  if (!fileOpen_) {
    const platform::Result opened = OpenListedFile(entry, file_);
    if (!opened) return Fail(opened, entry.sourcePath);
    // Only a chunk that begins inside a file needs the seek.
    if (inFile != 0 && !file_.Seek(inFile)) {
      return Fail(platform::LastErrorResult("cannot read"), entry.sourcePath);
    }
    fileOpen_ = true;
    piece_ = FilePiece{segment.index, 0, 0};
  }
  const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(size, 1u << 30));
  std::uint32_t got = 0;
  if (!file_.Read(buffer, want, got)) {
    return Fail(platform::LastErrorResult("cannot read"), entry.sourcePath);
  }
  // At least one byte of the listed size is still due here, so an end of file means the file
  // shrank after it was opened.
  if (got == 0) return Fail(Refused("file changed while packing"), entry.sourcePath);
  size = got;
  piece_.crc = package::Crc32Update(piece_.crc, buffer, got);
  piece_.length += got;
  // The piece ends with the file or with the chunk.
  if (inFile + got == segment.size || position_ + got == end_) {
    // `position_` advances only after this returns, hence the added `got`. A 1000-byte file cut at
    // 600 gives this reader a piece of 600 and the next chunk's reader one of 400, each with a CRC
    // started from 0.
    pieces_.push_back(piece_);
    file_.Close();
    fileOpen_ = false;
  }
  return true;
}

// Leaving the file unopened is what makes inMemory() true.
platform::Result Spool::Create(const std::string& beside, platform::FailureRecord& record) {
  if (beside.empty()) return platform::Success();
  return file_.Create(beside, record);
}

bool ChunkOutput::Write(const std::uint8_t* data, std::size_t size) {
  if (!failure_) return false;
  buffer_.insert(buffer_.end(), data, data + size);
  size_ += size;
  return spool_.inMemory() || buffer_.size() < kSpoolBlock || Flush();
}

bool ChunkOutput::Finish() { return failure_ && (spool_.inMemory() || Flush()); }

// Encoders on several threads flush into the same file, so one chunk's blocks may lie apart with
// another's between them; `blocks_` keeps their order.
bool ChunkOutput::Flush() {
  std::size_t done = 0;
  while (done < buffer_.size()) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::size_t>(buffer_.size() - done, 1u << 30));
    const std::uint64_t offset = spool_.Reserve(piece);
    std::uint32_t written = 0;
    if (!spool_.file().WriteAt(offset, buffer_.data() + done, piece, written) || written != piece) {
      // A short write may leave no error code set, and the failure needs one to report.
      if (platform::GetLastErrorCode() == platform::kErrorSuccess) {
        platform::SetLastErrorCode(platform::kErrorDiskFull);
      }
      failure_ = platform::LastErrorResult("cannot write");
      return false;
    }
    blocks_.push_back(Block{offset, piece});
    done += piece;
  }
  buffer_.clear();
  return true;
}

// With a spool file the bytes are in `blocks_` and Finish has emptied the buffer; in memory there
// are no blocks and the buffer holds everything.
platform::Result ChunkOutput::CopyTo(PackageSink& sink, platform::FailureRecord& record) {
  std::vector<std::uint8_t> piece;
  for (const Block& block : blocks_) {
    piece.resize(block.size);
    std::uint32_t got = 0;
    if (!spool_.file().ReadAt(block.offset, piece.data(), block.size, got) || got != block.size) {
      record.path = spool_.path();
      return platform::LastErrorResult("cannot read");
    }
    const platform::Result written = sink.Write(piece.data(), piece.size(), record);
    if (!written) return written;
  }
  const platform::Result written = sink.Write(buffer_.data(), buffer_.size(), record);
  // clear() would keep the capacity; a fresh vector releases it before the next chunk is copied.
  // An in-memory chunk can therefore be copied only once.
  buffer_ = std::vector<std::uint8_t>();
  return written;
}

}  // namespace packer
