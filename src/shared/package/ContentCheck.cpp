/*
 * Checks the CRC-32 of unpacked files as their bytes stream past. Prepare picks the file entries
 * that carry a CRC-32 and sorts them by position in the unpacked stream. Feed then takes each
 * chunk's output in ascending offset order and extends one partial CRC per file and chunk. Chunks
 * keep separate sweeps and partial CRCs, so their calls may interleave. Verify joins the parts in
 * chunk order and belongs after the last Feed.
 */
#include "package/ContentCheck.h"

#include <algorithm>
#include <new>

#include "package/Crc32.h"

namespace package {

PackageFault ContentCheck::Prepare(platform::ByteView table, std::uint32_t entryCount,
                                   const std::uint32_t (&chunkStart)[kChunkCount],
                                   std::uint32_t unpackedTotal) {
  for (std::uint32_t k = 0; k < kChunkCount; ++k) chunkStart_[k] = chunkStart[k];
  // The extra bound lets PartLength read chunk + 1 for the last chunk too.
  chunkStart_[kChunkCount] = unpackedTotal;
  count_ = 0;
  for (std::uint32_t i = 0; i < entryCount; ++i) {
    EntryRecord e{};
    if (!ReadEntry(table, i, e)) break;
    if (e.isFile != 0 && e.checkKind == kCheckCrc32) ++count_;
  }
  if (count_ == 0) return PackageFault::kNone;
  files_.reset(new (std::nothrow) File[count_]);
  // A file enters a chunk's active list at most once, so count_ places per chunk are enough.
  activeRoom_.reset(new (std::nothrow)
                        std::uint32_t[static_cast<std::size_t>(count_) * kChunkCount]);
  if (!files_ || !activeRoom_) {
    count_ = 0;
    return PackageFault::kNoMemory;
  }
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < entryCount && n < count_; ++i) {
    EntryRecord e{};
    if (!ReadEntry(table, i, e)) break;
    if (e.isFile == 0 || e.checkKind != kCheckCrc32) continue;
    File& f = files_[n++];
    f.entry = i;
    f.expected = e.check;
    f.start = std::min<std::uint64_t>(e.dataOffset, unpackedTotal);
    f.end = std::min<std::uint64_t>(std::uint64_t{e.dataOffset} + e.size, unpackedTotal);
    for (std::uint32_t& part : f.part) part = 0;
  }
  std::sort(files_.get(), files_.get() + count_,
            [](const File& a, const File& b) { return a.start < b.start; });
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    sweeps_[k] = Sweep{};
    sweeps_[k].active = activeRoom_.get() + static_cast<std::size_t>(k) * count_;
  }
  return PackageFault::kNone;
}

std::uint64_t ContentCheck::StateBytes(std::uint32_t files) {
  return static_cast<std::uint64_t>(files) * (sizeof(File) + kChunkCount * sizeof(std::uint32_t));
}

void ContentCheck::Feed(std::uint32_t chunk, std::uint64_t offset, const std::uint8_t* data,
                        std::size_t size) {
  if (chunk >= kChunkCount || count_ == 0 || size == 0) return;
  Sweep& sweep = sweeps_[chunk];
  const std::uint64_t end = offset + size;
  // Sorted starts let next only move forward. Files that ended before this chunk enter too,
  // overlap nothing and drop out below.
  while (sweep.next < count_ && files_[sweep.next].start < end) {
    sweep.active[sweep.activeCount++] = sweep.next++;
  }
  for (std::uint32_t a = 0; a < sweep.activeCount;) {
    File& f = files_[sweep.active[a]];
    // With a piece of 50 bytes at offset 100 and a file from 120 to 200, 30 bytes from data + 20
    // are added and the file stays active.
    const std::uint64_t from = std::max(offset, f.start);
    const std::uint64_t to = std::min(end, f.end);
    if (from < to) {
      f.part[chunk] =
          Crc32Update(f.part[chunk], data + (from - offset), static_cast<std::size_t>(to - from));
    }
    if (f.end <= end) {
      // The last active file moves into this place, so the index stays put to visit it next.
      sweep.active[a] = sweep.active[--sweep.activeCount];  // done with this chunk
    } else {
      ++a;
    }
  }
}

std::uint64_t ContentCheck::PartLength(const File& file, std::uint32_t chunk) const {
  const std::uint64_t from = std::max(file.start, chunkStart_[chunk]);
  const std::uint64_t to = std::min(file.end, chunkStart_[chunk + 1]);
  return from < to ? to - from : 0;
}

PackageFault ContentCheck::Verify() {
  firstMismatch_ = 0;
  bool mismatch = false;
  for (std::uint32_t i = 0; i < count_; ++i) {
    const File& f = files_[i];
    std::uint32_t crc = 0;
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      const std::uint64_t length = PartLength(f, k);
      // Combining with a CRC of 0 yields the other one: no need for the (slower) combine.
      if (length != 0) crc = crc == 0 ? f.part[k] : Crc32Combine(crc, f.part[k], length);
    }
    // Files stand in stream order, so the lowest entry is sought: mismatches at entries 7 and then
    // 3 report 3.
    if (crc != f.expected && (!mismatch || f.entry < firstMismatch_)) {
      mismatch = true;
      firstMismatch_ = f.entry;
    }
  }
  return mismatch ? PackageFault::kContentMismatch : PackageFault::kNone;
}

}  // namespace package
