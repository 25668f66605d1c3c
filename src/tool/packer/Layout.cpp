// The layout and the cuts: every file read once for its check (and its sketch), where the
// contents go, which files share one content, the table and the names, and where the
// five chunks are cut.
#include <algorithm>
#include <cstring>

#include "Likeness.h"
#include "PackStream.h"
#include "PackerSupport.h"
#include "package/Crc32.h"
#include "package/PackageReader.h"
#include "packer/Packer.h"
#include "platform/platform.h"

namespace packer {

namespace {

// The CRC-32 of a listed file's content, read through a buffer, and its sketch when
// `sketch` is given; the file must still be the one listed, of the size listed.
Result CheckFile(const PackEntry& entry, std::vector<std::uint8_t>& buffer, std::uint32_t& crc,
                 SketchBuilder* sketch, FailureRecord& record) {
  platform::File file;
  const Result opened = OpenListedFile(entry, file);
  if (!opened) return Fail(opened, record, entry.sourcePath);
  crc = 0;
  std::uint64_t done = 0;
  while (done < entry.size) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(entry.size - done, buffer.size()));
    std::uint32_t got = 0;
    if (!file.Read(buffer.data(), piece, got)) {
      return Fail(platform::LastErrorResult("cannot read"), record, entry.sourcePath);
    }
    if (got == 0) return Fail(Refused("file changed while packing"), record, entry.sourcePath);
    crc = package::Crc32Update(crc, buffer.data(), got);
    if (sketch != nullptr) sketch->Add(buffer.data(), got);
    done += got;
  }
  return platform::Success();
}

// The files, in entry order: where their contents go unless --best reorders them.
std::vector<std::size_t> FilesInEntryOrder(const std::vector<PackEntry>& entries) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].isFile) order.push_back(i);
  }
  return order;
}

// The groups of identical files that `contentOf` holds, each now kept by its first file
// in `order`.
std::vector<std::size_t> KeptFirstIn(const std::vector<std::size_t>& contentOf,
                                     const std::vector<std::size_t>& order) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> keeper(contentOf.size(), kNone);
  std::vector<std::size_t> result(contentOf.size());
  for (std::size_t i = 0; i < contentOf.size(); ++i) result[i] = i;
  for (const std::size_t i : order) {
    std::size_t& kept = keeper[contentOf[i]];
    if (kept == kNone) kept = i;
    result[i] = kept;
  }
  return result;
}

std::uint64_t Distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

// Whether two listed files of the same size hold the same bytes.
Result SameContent(const PackEntry& a, const PackEntry& b, bool& same, FailureRecord& record) {
  platform::File files[2];
  const PackEntry* entries[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    const Result opened = OpenListedFile(*entries[k], files[k]);
    if (!opened) return Fail(opened, record, entries[k]->sourcePath);
  }
  std::vector<std::uint8_t> buffers[2] = {std::vector<std::uint8_t>(1u << 18),
                                          std::vector<std::uint8_t>(1u << 18)};
  same = true;
  for (std::uint64_t done = 0; same && done < a.size;) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(a.size - done, buffers[0].size()));
    for (int k = 0; k < 2; ++k) {
      std::uint32_t got = 0;
      for (std::uint32_t at = 0; at < piece; at += got) {
        if (!files[k].Read(buffers[k].data() + at, piece - at, got)) {
          return Fail(platform::LastErrorResult("cannot read"), record, entries[k]->sourcePath);
        }
        if (got == 0) {
          return Fail(Refused("file changed while packing"), record, entries[k]->sourcePath);
        }
      }
    }
    same = std::memcmp(buffers[0].data(), buffers[1].data(), piece) == 0;
    done += piece;
  }
  return platform::Success();
}

// Points each file whose bytes equal those of a file earlier in `order` at that file's
// content (source.contentOf), so that the content is stored once. Candidates share size
// and CRC-32; their bytes are compared.
Result FindIdenticalFiles(const std::vector<PackEntry>& entries,
                          const std::vector<std::size_t>& order, PackSource& source,
                          FailureRecord& record) {
  std::vector<std::size_t> bySize;
  for (const std::size_t i : order) {
    if (entries[i].size != 0) bySize.push_back(i);
  }
  // Equal keys in content order: the first of each run of equals keeps its content.
  std::stable_sort(bySize.begin(), bySize.end(), [&](std::size_t a, std::size_t b) {
    if (entries[a].size != entries[b].size) return entries[a].size < entries[b].size;
    return source.checks[a] < source.checks[b];
  });
  for (std::size_t run = 0; run < bySize.size();) {
    std::size_t end = run + 1;
    while (end < bySize.size() && entries[bySize[end]].size == entries[bySize[run]].size &&
           source.checks[bySize[end]] == source.checks[bySize[run]]) {
      ++end;
    }
    for (std::size_t j = run + 1; j < end; ++j) {
      const std::size_t file = bySize[j];
      for (std::size_t k = run; k < j; ++k) {
        const std::size_t earlier = bySize[k];
        if (source.contentOf[earlier] != earlier) continue;
        bool same = false;
        const Result compared = SameContent(entries[earlier], entries[file], same, record);
        if (!compared) return compared;
        if (same) {
          source.contentOf[file] = earlier;
          break;
        }
      }
    }
    run = end;
  }
  return platform::Success();
}

// Cuts a stream of `length` bytes into `count` chunks of about equal length, and when
// `count` is below five, the chunks after those of one byte each (the stream's last
// bytes, which the caller keeps zero): the stub's unpack time follows the longest. Each
// cut falls where a file's content starts (`fileStarts`, ascending) within an eighth of a
// share of its even place: of those starts, at the one whose file is least alike the one
// before (`links`, one per start), the nearest among equals. With no start in reach the
// cut stays at its even place, inside a file. No cut falls before `floor` (the table and
// the names stay in the first chunk).
void CutAtFiles(const std::vector<std::uint64_t>& fileStarts, const std::vector<unsigned>& links,
                std::uint64_t floor, std::uint64_t length, std::uint32_t count,
                std::uint32_t (&sizes)[kChunkCount]) {
  const std::uint64_t body = length - (kChunkCount - count);
  const std::uint64_t share = body / count;
  const std::uint64_t reach = share / 8;
  std::uint64_t previous = 0;
  for (std::uint32_t k = 0; k + 1 < count; ++k) {
    const std::uint64_t target = share * (k + 1);
    std::uint64_t cut = target;
    bool found = false;
    unsigned weakest = 0;
    auto start = std::lower_bound(fileStarts.begin(), fileStarts.end(), target - reach);
    for (; start != fileStarts.end() && *start <= target + reach; ++start) {
      const unsigned link = links[static_cast<std::size_t>(start - fileStarts.begin())];
      if (!found || link < weakest ||
          (link == weakest && Distance(*start, target) < Distance(cut, target))) {
        cut = *start;
        weakest = link;
        found = true;
      }
    }
    cut = std::min(std::max({cut, previous, std::min(floor, body)}), body);
    sizes[k] = static_cast<std::uint32_t>(cut - previous);
    previous = cut;
  }
  sizes[count - 1] = static_cast<std::uint32_t>(body - previous);
  for (std::uint32_t k = count; k < kChunkCount; ++k) sizes[k] = 1;
}

// The sizes of a folder's stream parts before identical files are merged.
struct StreamSizes {
  std::uint64_t table;
  std::uint64_t fileBytes;
  std::uint64_t nameBytes;
  std::uint64_t files;
};

// Everything of `source` that follows from where the contents go (`order`, with
// `source.contentOf` saying which file keeps a shared content): the header, the table
// and the names, the stream's segments and the chunks' lengths.
void Arrange(const std::vector<PackEntry>& entries, const std::vector<std::size_t>& order,
             const std::vector<Sketch>& sketches, bool best, unsigned levers,
             const StreamSizes& sizes, PackSource& source) {
  const bool alike = levers >= kLeverGroupAlike;
  const std::uint64_t table = sizes.table;
  const std::uint64_t nameBytes = sizes.nameBytes;
  std::uint64_t fileBytes = sizes.fileBytes;
  for (const std::size_t i : order) {
    if (source.contentOf[i] != i) fileBytes -= entries[i].size;
  }
  // --best puts the names right after the table, so that the engine finds them in the
  // first chunk, followed by zeros so that the reader's window of every name (up to
  // kMaxEntryNameLength + 1 bytes from its start) stays clear of the contents.
  const std::uint64_t gap =
      best && !entries.empty() ? package::kMaxEntryNameLength - entries.back().name.size() : 0;
  std::uint64_t length = table + fileBytes + nameBytes + gap;
  const std::uint32_t chunks = levers >= kLeverFewerChunks
                                   ? BestChunkCount(length)
                                   : static_cast<std::uint32_t>(kChunkCount);
  source.dictionaryCap =
      levers >= kLeverFewerChunks ? BestDictionaryCap(chunks) : kMaxBestDictionary;
  // The chunks left over take a zero byte each from the padding.
  length += kChunkCount - chunks;
  length += (kChunkCount - length % kChunkCount) % kChunkCount;
  source.header = package::PackageHeader{
      static_cast<std::uint32_t>(entries.size()), static_cast<std::uint32_t>(sizes.files),
      static_cast<std::uint32_t>(table), static_cast<std::uint32_t>(length)};
  // The fixed layout: table, contents, names, padding; --best: table, names, zeros,
  // contents, padding.
  const std::uint64_t namesStart = best ? table : table + fileBytes;
  const std::uint64_t contentStart = best ? table + nameBytes + gap : table;
  // Memory: the table, then the names and the zeros that follow them.
  source.memory.assign(static_cast<std::size_t>(length - fileBytes), 0);
  source.segments.clear();
  source.segments.push_back(StreamSegment{0, contentStart, false, 0});
  std::vector<std::uint32_t> dataOffsets(entries.size(), 0);
  std::vector<std::uint64_t> fileStarts;
  std::vector<unsigned> links;  // how alike each start's file is the one before it
  std::size_t lastFile = 0;
  std::uint64_t dataOffset = contentStart;
  for (const std::size_t i : order) {
    if (source.contentOf[i] != i) continue;
    dataOffsets[i] = static_cast<std::uint32_t>(dataOffset);
    if (entries[i].size != 0) {
      source.segments.push_back(StreamSegment{dataOffset, entries[i].size, true, i});
      fileStarts.push_back(dataOffset);
      links.push_back(alike && fileStarts.size() > 1 ? Resemblance(sketches[lastFile], sketches[i])
                                                     : 0);
      lastFile = i;
    }
    dataOffset += entries[i].size;
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    dataOffsets[i] = dataOffsets[source.contentOf[i]];
  }
  if (best) {
    source.segments.push_back(StreamSegment{contentStart + fileBytes,
                                            length - contentStart - fileBytes, false,
                                            static_cast<std::size_t>(contentStart)});
  } else {
    source.segments.push_back(
        StreamSegment{namesStart, length - namesStart, false, static_cast<std::size_t>(table)});
  }
  auto nameOffset = static_cast<std::uint32_t>(namesStart);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackEntry& e = entries[i];
    package::EntryRecord entry{e.isFile ? 1u : 0u, nameOffset, dataOffsets[i],
                               static_cast<std::uint32_t>(e.size)};
    if (e.isFile) {
      entry.checkKind = package::kCheckCrc32;
      entry.check = source.checks[i];
    }
    package::WriteEntry(source.memory.data() + i * kEntrySize, entry);
    std::memcpy(source.memory.data() + table + (nameOffset - namesStart), e.name.c_str(),
                e.name.size() + 1);
    nameOffset += static_cast<std::uint32_t>(e.name.size() + 1);
  }
  if (levers >= kLeverFileCuts) {
    CutAtFiles(fileStarts, links, contentStart, length, chunks, source.chunkSizes);
  } else {
    // Five equal chunks: the stream's length is a multiple of five.
    for (std::uint32_t& size : source.chunkSizes) size = source.header.unpackedTotal / kChunkCount;
  }
}

}  // namespace

std::uint32_t BestChunkCount(std::uint64_t length) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(length / kMinBestChunk, 1), kChunkCount));
}

std::uint32_t BestDictionaryCap(std::uint32_t chunks) {
  const std::uint64_t share = std::min<std::uint64_t>(
      std::uint64_t{kMaxBestDictionary} * kChunkCount / std::max(chunks, 1u),
      kMaxFewerChunksDictionary);
  // The properties state a dictionary of 2^n or 3 * 2^n bytes, the encoder rounding up to
  // one: the cap is the largest of those within the share.
  std::uint64_t cap = 1u << 16;
  while (cap * 2 <= share) cap *= 2;
  if (cap / 2 * 3 <= share) cap = cap / 2 * 3;
  return static_cast<std::uint32_t>(cap);
}

Result LayOut(std::vector<PackEntry> entries, PackSource& source, FailureRecord& record,
              PackLevel level, unsigned bestLevers) {
  const bool best = level == PackLevel::kBest;
  const unsigned levers = best ? bestLevers : 0;
  std::uint64_t fileBytes = 0;
  std::uint64_t nameBytes = 0;
  std::uint64_t files = 0;
  for (const PackEntry& e : entries) {
    fileBytes += e.size;
    nameBytes += e.name.size() + 1;
    if (e.isFile) ++files;
    if (fileBytes > kMaxStream || nameBytes > kMaxStream) break;
  }
  const std::uint64_t table = static_cast<std::uint64_t>(entries.size()) * kEntrySize;
  if (fileBytes > kMaxStream || nameBytes > kMaxStream ||
      table + fileBytes + nameBytes + kChunkCount > kMaxStream) {
    return Fail(Refused("the folder's contents exceed the 4 GiB that a package can hold"), record,
                std::string());
  }
  // The engine keeps the table and the names (with the window its checks read behind the
  // last one) in memory while the files go by, and refuses more than its cap.
  if (table + nameBytes + package::kMaxEntryNameLength + 1 > package::kMaxStructureBytes) {
    return Fail(Refused("the folder's entry table and names exceed the 32 MiB that the unpacking "
                        "engine holds"),
                record, std::string());
  }
  // Every file is read once for its check before anything is compressed: the table,
  // at the start of the stream, holds them.
  source.level = level;
  source.bestLevers = bestLevers;
  source.checks.assign(entries.size(), 0);
  std::vector<std::uint8_t> buffer(1u << 20);
  const bool alike = levers >= kLeverGroupAlike;
  std::vector<std::size_t> order = FilesInEntryOrder(entries);
  std::vector<Sketch> sketches(alike ? entries.size() : 0);
  for (const std::size_t i : order) {
    SketchBuilder sketch;
    const Result checked =
        CheckFile(entries[i], buffer, source.checks[i], alike ? &sketch : nullptr, record);
    if (!checked) return checked;
    if (alike) sketches[i] = sketch.Finish();
  }
  const std::vector<std::size_t> entryOrder = order;
  if (alike) order = ResemblanceOrder(order, sketches);
  source.contentOf.resize(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) source.contentOf[i] = i;
  if (levers >= kLeverDedupe) {
    const Result found = FindIdenticalFiles(entries, order, source, record);
    if (!found) return found;
  }
  const StreamSizes sizes{table, fileBytes, nameBytes, files};
  Arrange(entries, order, sketches, best, levers, sizes, source);
  if (levers >= kLeverTwoOrders) {
    const std::vector<std::size_t> grouped = GroupedByKind(entries, entryOrder);
    if (grouped != order) {
      source.alternative.reset(new PackSource);
      PackSource& other = *source.alternative;
      other.level = level;
      other.bestLevers = bestLevers;
      other.checks = source.checks;
      other.contentOf = KeptFirstIn(source.contentOf, grouped);
      Arrange(entries, grouped, sketches, best, levers, sizes, other);
      other.entries = entries;
    }
  }
  source.entries = std::move(entries);
  return platform::Success();
}

Result PrepareFolder(const std::string& sourceFolder, PackLevel level, PackSource& source,
                     FailureRecord& record, PackListed listed, void* listedContext,
                     unsigned bestLevers) {
  std::vector<PackEntry> entries;
  const Result collected = CollectEntries(sourceFolder, entries, record);
  if (!collected) return collected;
  if (listed != nullptr) listed(listedContext);
  return LayOut(std::move(entries), source, record, level, bestLevers);
}

}  // namespace packer
