#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../package/TestTree.h"
#include "package/Crc32.h"
#include "package/Lzma.h"
#include "package/PackageCheck.h"
#include "package/PackageReader.h"
#include "packer/Packer.h"
#include "platform/platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#endif

namespace {

using namespace packagetest;
using namespace package;
using namespace packer;

// A packer call's outcome as the tool tells it: the failure's text, empty on success.
std::string Text(const platform::Result& result, const platform::FailureRecord& record) {
  return result ? std::string() : FailureText(result, record);
}

// PackFolder and PackFolderToFile with their failure as text.
bool Pack(const fs::path& source, std::vector<std::uint8_t>& package, std::string& error,
          const PackOptions& options = PackOptions()) {
  platform::FailureRecord record;
  const platform::Result packed = PackFolder(source.string(), package, record, options);
  error = Text(packed, record);
  return packed.ok();
}
bool PackToFile(const fs::path& source, const fs::path& output, std::string& error,
                const PackOptions& options = PackOptions()) {
  platform::FailureRecord record;
  const platform::Result packed =
      PackFolderToFile(source.string(), output.string(), record, options);
  error = Text(packed, record);
  return packed.ok();
}

// A package written to memory through the sink interface.
struct BytesSink : PackageSink {
  std::vector<std::uint8_t> bytes;
  platform::Result Write(const std::uint8_t* data, std::size_t size,
                         platform::FailureRecord&) override {
    bytes.insert(bytes.end(), data, data + size);
    return platform::Success();
  }
};

std::vector<std::string> EntryNames(const fs::path& source) {
  std::vector<PackEntry> entries;
  platform::FailureRecord record;
  EXPECT_TRUE(CollectEntries(source.string(), entries, record)) << record.path;
  std::vector<std::string> names;
  for (const PackEntry& e : entries) names.push_back(e.name);
  return names;
}

TEST(Packer, OrdersEntriesDepthFirstBySiblingsUpperCasedNames) {
  ScratchFolder scratch;
  MakeTree(scratch.path(), {{"_z", ""},
                            {"b.txt", ""},
                            {"Abc/x", ""},
                            {"Abc/_y/", ""},
                            {"Abc/W", ""},
                            {"abd", ""},
                            {"a_b/", ""}});
  // '_' sorts after the letters once they are upper-cased, but before lower-case ones.
  const std::vector<std::string> expected = {"Abc\\", "Abc\\W", "Abc\\x", "Abc\\_y\\",
                                             "abd",   "a_b\\",  "b.txt",  "_z"};
  EXPECT_EQ(EntryNames(scratch.path()), expected);
}

// Two folders and fourteen files, as in the installer-side package.
TEST(Packer, WritesTheLayoutExactly) {
  ScratchFolder scratch;
  Tree tree;
  for (int i = 0; i < 12; ++i) tree["f" + std::to_string(i) + ".dll"] = SomeBytes(1000 + i, i);
  tree["lang/en.ini"] = "[en]\n";
  tree["lang/sub/"] = "";
  tree["module_config.ini"] = "[Config]\nslient=1\n";
  MakeTree(scratch.path() / "src", tree);
  std::vector<std::uint8_t> p;
  std::string error;
  ASSERT_TRUE(Pack((scratch.path() / "src"), p, error)) << error;

  const PackageHeader h = HeaderOf(p);
  EXPECT_EQ(h.entryCount, 16u);
  EXPECT_EQ(h.fileCount, 14u);
  EXPECT_EQ(h.tableSize, 384u);
  EXPECT_EQ(h.unpackedTotal % 5, 0u);

  std::uint32_t expectedOffset = kPrefixSize;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    SCOPED_TRACE("chunk " + std::to_string(k));
    const ChunkRecord c = ChunkOf(p, k);
    EXPECT_EQ(c.packedOffset, expectedOffset);
    EXPECT_EQ(c.unpackedSize, h.unpackedTotal / 5);
    EXPECT_EQ(c.propsSize, 5u);
    EXPECT_EQ(std::memcmp(c.props, kPackProps, 5), 0);
    const std::uint8_t* reserved = p.data() + kHeaderSize + k * kChunkRecordSize + 21;
    EXPECT_EQ(reserved[0] | reserved[1] | reserved[2], 0);
    expectedOffset += c.packedSize;
  }
  EXPECT_EQ(expectedOffset, p.size());

  // The unpacked stream: table, contents back to back, names back to back, zero padding.
  std::vector<PackEntry> entries;
  platform::FailureRecord record;
  ASSERT_TRUE(CollectEntries((scratch.path() / "src").string(), entries, record));
  std::vector<std::uint8_t> stream(h.unpackedTotal);
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkRecord c = ChunkOf(p, k);
    std::size_t produced = 0;
    ASSERT_TRUE(LzmaDecodeWhole(platform::ByteView(p.data() + c.packedOffset, c.packedSize),
                                platform::ByteView(c.props, 5), stream.data() + k * c.unpackedSize,
                                c.unpackedSize, produced, HeapAllocator()));
    ASSERT_EQ(produced, c.unpackedSize);
  }
  std::uint32_t dataOffset = h.tableSize, fileBytes = 0;
  for (const PackEntry& e : entries) fileBytes += static_cast<std::uint32_t>(e.size);
  std::uint32_t nameOffset = h.tableSize + fileBytes;
  for (std::uint32_t i = 0; i < h.entryCount; ++i) {
    SCOPED_TRACE(entries[i].name);
    const std::uint8_t* raw = stream.data() + i * kEntrySize;
    const EntryRecord e = EntryOf(stream, i);
    EXPECT_EQ(e.isFile, entries[i].isFile ? 1u : 0u);
    EXPECT_EQ(e.nameOffset, nameOffset);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(stream.data() + nameOffset)),
              entries[i].name);
    nameOffset += static_cast<std::uint32_t>(entries[i].name.size() + 1);
    EXPECT_EQ(e.dataOffset, entries[i].isFile ? dataOffset : 0u);
    EXPECT_EQ(e.size, entries[i].size);
    if (entries[i].isFile) {
      const std::string content(reinterpret_cast<const char*>(stream.data() + dataOffset), e.size);
      EXPECT_EQ(content, ReadFile(entries[i].sourcePath));
      // Each file carries the CRC-32 of its content (the kind word reads "CR32").
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 12), 4), "CR32");
      EXPECT_EQ(
          U32At(raw + 20),
          Crc32Update(0, reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    } else {
      // Folders keep both words zero, as every package did before checks.
      EXPECT_EQ(U32At(raw + 12) | U32At(raw + 20), 0u);
    }
    dataOffset += e.size;
  }
  ASSERT_LE(nameOffset, h.unpackedTotal);
  EXPECT_LT(h.unpackedTotal - nameOffset, 5u);
  for (std::uint32_t i = nameOffset; i < h.unpackedTotal; ++i) EXPECT_EQ(stream[i], 0);
}

TEST(Packer, SameTreeGivesSameBytes) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"a/b", SomeBytes(50000, 1)}, {"c", SomeBytes(9000, 2)}});
  std::vector<std::uint8_t> first, second;
  std::string error;
  ASSERT_TRUE(Pack((scratch.path() / "src"), first, error)) << error;
  ASSERT_TRUE(Pack((scratch.path() / "src"), second, error)) << error;
  EXPECT_EQ(first, second);
}

// Decodes every chunk of a package into its unpacked stream, as the reader does.
std::vector<std::uint8_t> DecodeStream(const std::vector<std::uint8_t>& p) {
  const PackageHeader h = HeaderOf(p);
  std::vector<std::uint8_t> stream(h.unpackedTotal);
  std::uint32_t start = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkRecord c = ChunkOf(p, k);
    std::size_t produced = 0;
    EXPECT_TRUE(LzmaDecodeWhole(platform::ByteView(p.data() + c.packedOffset, c.packedSize),
                                platform::ByteView(c.props, 5), stream.data() + start,
                                c.unpackedSize, produced, HeapAllocator()));
    EXPECT_EQ(produced, c.unpackedSize);
    start += c.unpackedSize;
  }
  return stream;
}

// An entry's name as a tree's key.
std::string Relative(std::string name) {
  for (char& c : name) c = c == '\\' ? '/' : c;
  return name;
}

// `bytes` with every `step`th byte changed: a near copy.
std::string Nudged(std::string bytes, std::size_t step) {
  for (std::size_t i = step / 2; i < bytes.size(); i += step)
    bytes[i] = static_cast<char>(~bytes[i]);
  return bytes;
}

// --best keeps the entry table in walk order, puts the names right after it and lays the
// contents out in a walk from each file to the one most alike (entry order where nothing
// is alike), storing identical files once; every chunk announces properties of its own and
// a dictionary at least as large as itself.
TEST(Packer, BestGroupsAlikeContentsSharesIdenticalFilesAndWidensTheDictionary) {
  ScratchFolder scratch;
  const Tree tree = {
      {"b.dll", SomeBytes(3000, 1)},        {"a.txt", "alpha text\n"},
      {"sub/a.dll", SomeBytes(2000, 2)},    {"sub/c.TXT", "gamma text\n"},
      {"README", "no extension\n"},         {"sub/Makefile", "no extension either\n"},
      {"sub/copy.dll", SomeBytes(3000, 1)}, {"sub/near.dll", Nudged(SomeBytes(3000, 1), 500)}};
  MakeTree(scratch.path() / "src", tree);
  PackOptions options;
  options.level = PackLevel::kBest;
  // The walk's layout alone: with the second one, this small tree comes out smaller
  // grouped by extension.
  options.bestLevers = kLeverTwoOrders - 1;
  std::vector<std::uint8_t> p;
  std::string error;
  ASSERT_TRUE(Pack((scratch.path() / "src"), p, error, options)) << error;
  EXPECT_EQ(DiagnosePackage(View(p), 1u << 30), PackageFault::kNone);

  const PackageHeader h = HeaderOf(p);
  const std::vector<std::uint8_t> stream = DecodeStream(p);
  std::vector<std::pair<std::uint32_t, std::string>> byOffset;
  std::vector<std::string> tableOrder;
  std::uint32_t nameOffset = h.tableSize;
  std::uint32_t copyOffset = 0, originalOffset = 0, lastNameOffset = 0;
  for (std::uint32_t i = 0; i < h.entryCount; ++i) {
    const EntryRecord e = EntryOf(stream, i);
    const std::string name(reinterpret_cast<const char*>(stream.data() + e.nameOffset));
    EXPECT_EQ(e.nameOffset, nameOffset) << name;
    lastNameOffset = nameOffset;
    nameOffset += static_cast<std::uint32_t>(name.size() + 1);
    tableOrder.push_back(name);
    if (e.isFile == 0) continue;
    if (name == "sub\\copy.dll") copyOffset = e.dataOffset;
    if (name == "b.dll") originalOffset = e.dataOffset;
    if (name != "sub\\copy.dll") byOffset.emplace_back(e.dataOffset, name);
    const std::string content(reinterpret_cast<const char*>(stream.data() + e.dataOffset), e.size);
    EXPECT_EQ(content, tree.at(Relative(name))) << name;
  }
  EXPECT_EQ(tableOrder, EntryNames(scratch.path() / "src"));
  // The copy shares the content of b.dll, which comes first; the contents follow
  // the names back to back, the copy's not among them.
  EXPECT_EQ(copyOffset, originalOffset);
  std::sort(byOffset.begin(), byOffset.end());
  std::vector<std::string> contentOrder;
  std::uint32_t dataOffset = byOffset.front().first;
  for (const auto& item : byOffset) {
    EXPECT_EQ(item.first, dataOffset) << item.second;
    dataOffset += static_cast<std::uint32_t>(tree.at(Relative(item.second)).size());
    contentOrder.push_back(item.second);
  }
  EXPECT_LT(h.unpackedTotal - dataOffset, 5u);
  // Between the names and the contents only zeros, enough for the reader's window of the
  // last name.
  EXPECT_GE(byOffset.front().first - lastNameOffset, kMaxEntryNameLength + 1);
  for (std::uint32_t i = nameOffset; i < byOffset.front().first; ++i) ASSERT_EQ(stream[i], 0);
  // Entry order (a.txt, b.dll, README, sub\a.dll, sub\c.TXT, sub\copy.dll,
  // sub\Makefile, sub\near.dll) but for the near copy, which follows b.dll, and the
  // Makefile, whose text shares enough with the README's to follow it; after each the walk
  // takes up entry order again at the first file not yet placed.
  const std::vector<std::string> expected = {
      "a.txt", "b.dll", "sub\\near.dll", "README", "sub\\Makefile", "sub\\a.dll", "sub\\c.TXT"};
  EXPECT_EQ(contentOrder, expected);

  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const ChunkRecord c = ChunkOf(p, k);
    EXPECT_LT(c.props[0], kPropsByteLimit);
    EXPECT_GE(U32At(c.props + 1), c.unpackedSize);
  }
}

// --best cuts the stream where a file's content begins, so that chunks differ in length,
// but cuts inside a file rather than leave a chunk more than an eighth of a share from its
// even place at either end; no cut falls in the table or the names. Each lever count gives
// a sound package. (The levers stop before kLeverFewerChunks, which keeps streams as small
// as these in one chunk: the cuts are those of streams long enough for five.)
TEST(Packer, BestCutsChunksAtFileBoundaries) {
  struct Case {
    const char* label;
    Tree tree;
    unsigned levers;
    bool cutsAtFiles;
    bool unequal;
  };
  Tree manyFiles;
  for (int i = 0; i < 30; ++i)
    manyFiles["f" + std::to_string(i) + ".bin"] = SomeBytes(3000 + 97 * i, i);
  const Case cases[] = {
      {"many files", manyFiles, kLeverTwoOrders, true, true},
      {"many files, no levers", manyFiles, 0, false, false},
      {"one large file",
       {{"big.bin", SomeBytes(90000, 7)}, {"small.txt", "small"}},
       kLeverTwoOrders,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    MakeTree(scratch.path() / "src", c.tree);
    PackOptions options;
    options.level = PackLevel::kBest;
    options.bestLevers = c.levers;
    std::vector<std::uint8_t> p;
    std::string error;
    ASSERT_TRUE(Pack((scratch.path() / "src"), p, error, options)) << error;
    EXPECT_EQ(DiagnosePackage(View(p), 1u << 30), PackageFault::kNone);
    const PackageHeader h = HeaderOf(p);
    const std::vector<std::uint8_t> stream = DecodeStream(p);
    std::vector<std::uint32_t> starts;
    std::uint32_t namesEnd = h.tableSize;
    for (std::uint32_t i = 0; i < h.entryCount; ++i) {
      const EntryRecord e = EntryOf(stream, i);
      starts.push_back(e.dataOffset);
      namesEnd = std::max<std::uint32_t>(
          namesEnd, e.nameOffset +
                        static_cast<std::uint32_t>(std::strlen(
                            reinterpret_cast<const char*>(stream.data() + e.nameOffset))) +
                        1);
    }
    std::uint32_t cut = 0;
    bool unequal = false;
    for (std::uint32_t k = 0; k + 1 < kChunkCount; ++k) {
      const std::uint32_t size = ChunkOf(p, k).unpackedSize;
      unequal = unequal || size != h.unpackedTotal / kChunkCount;
      cut += size;
      // Each cut at most an eighth of a share away from its even place.
      const std::uint32_t share = h.unpackedTotal / kChunkCount;
      EXPECT_LE(std::max(cut, share * (k + 1)) - std::min(cut, share * (k + 1)), share / 8)
          << "chunk " << k;
      if (c.levers >= kLeverFileCuts) {
        EXPECT_GE(cut, namesEnd) << "chunk " << k;
      }
      const bool atFile = std::find(starts.begin(), starts.end(), cut) != starts.end();
      if (c.cutsAtFiles) {
        EXPECT_TRUE(atFile) << "cut after chunk " << k << " at " << cut;
      }
    }
    EXPECT_EQ(unequal, c.unequal);
  }
}

// Of the file starts within reach of an even cut, --best cuts where the file is least
// alike the one before it, not where the nearest one is: a near copy stays in the chunk
// of its original.
TEST(Packer, BestCutsWhereNeighboursAreLeastAlike) {
  ScratchFolder scratch;
  // a1, then a2 (a near copy of a1's start), then b: the even cut after chunk 0 lies
  // nearer the start of a2 than that of b, both within reach.
  const std::string a1 = SomeBytes(18000, 11);
  MakeTree(scratch.path() / "src", {{"a1.bin", a1},
                                    {"a2.bin", Nudged(a1.substr(0, 3000), 400)},
                                    {"b.bin", SomeBytes(83880, 12)}});
  PackOptions options;
  options.level = PackLevel::kBest;
  options.bestLevers = kLeverTwoOrders;  // five chunks, as a longer stream gets
  std::vector<std::uint8_t> p;
  std::string error;
  ASSERT_TRUE(Pack((scratch.path() / "src"), p, error, options)) << error;
  const PackageHeader h = HeaderOf(p);
  const std::vector<std::uint8_t> stream = DecodeStream(p);
  std::uint32_t a2Start = 0, bStart = 0;
  for (std::uint32_t i = 0; i < h.entryCount; ++i) {
    const EntryRecord e = EntryOf(stream, i);
    const std::string name(reinterpret_cast<const char*>(stream.data() + e.nameOffset));
    if (name == "a2.bin") a2Start = e.dataOffset;
    if (name == "b.bin") bStart = e.dataOffset;
  }
  const std::uint32_t share = h.unpackedTotal / kChunkCount;
  auto distance = [share](std::uint32_t at) { return at > share ? at - share : share - at; };
  ASSERT_LT(distance(a2Start), distance(bStart));
  ASSERT_LE(distance(bStart), share / 8);
  EXPECT_EQ(ChunkOf(p, 0).unpackedSize, bStart);
}

// --best keeps a stream shorter than 64 MiB in one chunk and cuts a longer one into a chunk
// per 32 MiB, at most five; the chunks left over hold one zero byte each, and the
// dictionaries grow as the chunks get fewer while the stub's five windows stay within
// 5 x 16 MiB. The large trees are sparse files, laid out without compressing them.
TEST(Packer, BestCutsSmallStreamsIntoFewerChunks) {
  constexpr std::uint64_t kMiB = 1u << 20;
  struct Case {
    const char* label;
    std::uint64_t fileBytes;  // of one file, beside a small one
    unsigned levers;
    std::uint32_t chunks;  // longer than one byte
    std::uint32_t dictionaryCap;
  };
  const Case cases[] = {
      {"just under 64 MiB: one chunk", 64 * kMiB - 64 * 1024, kAllBestLevers, 1, 64 * kMiB},
      {"64 MiB: two chunks", 64 * kMiB, kAllBestLevers, 2, 32 * kMiB},
      {"96 MiB: three chunks", 96 * kMiB, kAllBestLevers, 3, 24 * kMiB},
      {"without the lever: five", kMiB, kLeverTwoOrders, 5, 16 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    const fs::path src = scratch.path() / "src";
    MakeTree(src, {{"small.txt", "small\n"}});
    { std::ofstream(src / "big.bin", std::ios::binary); }
    fs::resize_file(src / "big.bin", c.fileBytes);
    PackSource source;
    platform::FailureRecord record;
    ASSERT_TRUE(
        PrepareFolder(src.string(), PackLevel::kBest, source, record, nullptr, nullptr, c.levers))
        << record.path;
    std::uint64_t sum = 0;
    std::uint32_t longer = 0;
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      sum += source.chunkSizes[k];
      if (source.chunkSizes[k] > 1) {
        ++longer;
        EXPECT_EQ(longer, k + 1) << "chunk " << k << " follows a one-byte chunk";
        if (c.levers >= kLeverFewerChunks && c.chunks > 1) {
          EXPECT_GE(source.chunkSizes[k], kMinBestChunk) << "chunk " << k;
        }
      }
    }
    EXPECT_EQ(sum, source.header.unpackedTotal);
    EXPECT_EQ(longer, c.chunks);
    EXPECT_EQ(source.dictionaryCap, c.dictionaryCap);
    // The encoder states a dictionary of 2^n or 3 * 2^n bytes, rounding up to one: the cap
    // must be one, or the windows would grow past it.
    std::uint32_t odd = source.dictionaryCap;
    while (odd % 2 == 0) odd /= 2;
    EXPECT_TRUE(odd == 1 || odd == 3) << source.dictionaryCap;
    std::uint64_t windows = 0;
    for (const std::uint32_t size : source.chunkSizes) {
      windows += std::min(size, source.dictionaryCap);
    }
    EXPECT_LE(windows, std::uint64_t{kChunkCount} * kMaxBestDictionary);
    // The one-byte chunks lie in the zeros after the contents.
    const StreamSegment& last = source.segments.back();
    EXPECT_FALSE(last.isFile);
    EXPECT_LE(last.start, source.header.unpackedTotal - (kChunkCount - c.chunks));
  }

  // A small tree packs into one chunk with a dictionary as large as itself and four chunks
  // of one zero byte, which the reader takes.
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"a.bin", SomeBytes(70000, 5)}, {"b/c.txt", "c\n"}});
  PackOptions options;
  options.level = PackLevel::kBest;
  std::vector<std::uint8_t> p;
  std::string error;
  ASSERT_TRUE(Pack(scratch.path() / "src", p, error, options)) << error;
  EXPECT_EQ(DiagnosePackage(View(p), 1u << 30), PackageFault::kNone);
  const std::vector<std::uint8_t> stream = DecodeStream(p);
  const ChunkRecord first = ChunkOf(p, 0);
  EXPECT_GE(U32At(first.props + 1), first.unpackedSize);
  for (std::uint32_t k = 1; k < kChunkCount; ++k) {
    EXPECT_EQ(ChunkOf(p, k).unpackedSize, 1u) << "chunk " << k;
    EXPECT_EQ(stream[first.unpackedSize + k - 1], 0) << "chunk " << k;
  }
}

// Of a layout and its alternative, the package written is the smaller one, whichever
// of the two it is; with every lever --best is never larger than the walk's layout alone.
TEST(Packer, BestWritesTheSmallerOfTwoLayouts) {
  ScratchFolder scratch;
  const std::string same = SomeBytes(60000, 21);
  const fs::path src = scratch.path() / "src";
  MakeTree(src, {{"a.bin", same},
                 {"b.bin", same},
                 {"c.txt", "c\n"},
                 {"d.dat", SomeBytes(5000, 22)},
                 {"e.txt", "e\n"}});
  platform::FailureRecord record;
  auto prepare = [&](unsigned levers, PackSource& source) {
    ASSERT_TRUE(
        PrepareFolder(src.string(), PackLevel::kBest, source, record, nullptr, nullptr, levers));
    ASSERT_FALSE(source.alternative);
  };
  auto compress = [&](const PackSource& source) {
    BytesSink sink;
    PackageSink* const sinks[1] = {&sink};
    PackOptions options;
    options.level = PackLevel::kBest;
    const platform::Result packed =
        CompressPackages(&source, 1, sinks, std::string(), record, options);
    EXPECT_TRUE(packed) << Text(packed, record);
    return sink.bytes;
  };
  // Identical files stored once make the smaller package.
  PackSource once, twice;
  prepare(kLeverDedupe, once);
  prepare(kLeverGroupAlike, twice);
  const std::vector<std::uint8_t> onceBytes = compress(once);
  ASSERT_LT(onceBytes.size(), compress(twice).size());
  struct Case {
    const char* label;
    unsigned own;
    unsigned other;
  };
  const Case cases[] = {{"the alternative is smaller", kLeverGroupAlike, kLeverDedupe},
                        {"its own layout is smaller", kLeverDedupe, kLeverGroupAlike}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PackSource source;
    prepare(c.own, source);
    source.alternative.reset(new PackSource);
    prepare(c.other, *source.alternative);
    EXPECT_EQ(compress(source), onceBytes);
  }

  PackOptions options;
  options.level = PackLevel::kBest;
  std::vector<std::uint8_t> all, walk;
  std::string error;
  ASSERT_TRUE(Pack(src, all, error, options)) << error;
  options.bestLevers = kLeverTwoOrders - 1;
  ASSERT_TRUE(Pack(src, walk, error, options)) << error;
  EXPECT_LE(all.size(), walk.size());
  EXPECT_EQ(DiagnosePackage(View(all), 1u << 30), PackageFault::kNone);
}

// The number of encoders at work changes memory and time, never the bytes; packing two
// folders on one pool gives each the package it would get alone.
TEST(Packer, JobsAndSharedPoolsGiveTheSameBytes) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "a", {{"x/one.bin", SomeBytes(70000, 3)}, {"two.txt", "two"}});
  MakeTree(scratch.path() / "b", {{"three.bin", SomeBytes(40000, 4)}});
  for (const PackLevel level : {PackLevel::kDefault, PackLevel::kBest}) {
    SCOPED_TRACE(level == PackLevel::kBest ? "best" : "default");
    std::vector<std::vector<std::uint8_t>> alone;
    for (const unsigned jobs : {1u, 2u, 5u}) {
      PackOptions options;
      options.level = level;
      options.jobs = jobs;
      for (const char* folder : {"a", "b"}) {
        std::vector<std::uint8_t> p;
        std::string error;
        ASSERT_TRUE(Pack((scratch.path() / folder), p, error, options)) << error;
        alone.push_back(p);
      }
    }
    for (std::size_t i = 2; i < alone.size(); ++i) EXPECT_EQ(alone[i], alone[i % 2]);

    PackSource sources[2];
    platform::FailureRecord record;
    ASSERT_TRUE(PrepareFolder((scratch.path() / "a").string(), level, sources[0], record));
    ASSERT_TRUE(PrepareFolder((scratch.path() / "b").string(), level, sources[1], record));
    BytesSink together[2];
    PackageSink* const sinks[2] = {&together[0], &together[1]};
    PackOptions options;
    options.level = level;
    options.jobs = 3;
    // Spooled to a file beside a path in the scratch folder, which is removed again.
    const fs::path beside = scratch.path() / "out.pkg";
    const platform::Result packed =
        CompressPackages(sources, 2, sinks, beside.string(), record, options);
    ASSERT_TRUE(packed) << Text(packed, record);
    EXPECT_EQ(together[0].bytes, alone[0]);
    EXPECT_EQ(together[1].bytes, alone[1]);
    std::vector<std::string> items;
    for (const auto& item : fs::directory_iterator(scratch.path())) {
      items.push_back(item.path().filename().string());
    }
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, std::vector<std::string>({"a", "b"}));
  }
}

// A file whose content changes in place after its check was taken (same file, same size)
// fails the pack: what the encoders read must be what the table's check was made from,
// also when the file spans several chunks and the change lies in a later one.
TEST(Packer, ContentChangedAfterTheLayoutFailsThePack) {
  struct Case {
    const char* label;
    std::size_t offset;  // of the changed byte in big.bin
    bool truncate;
  } cases[] = {
      {"byte changed in the first chunk", 10, false},
      {"byte changed in a later chunk", 180000, false},
      {"file shortened", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    // 200 kB over five chunks of about 40 kB: the file spans all of them.
    MakeTree(scratch.path() / "src", {{"big.bin", SomeBytes(200000, 7)}, {"small", "abc"}});
    PackSource source;
    platform::FailureRecord record;
    ASSERT_TRUE(
        PrepareFolder((scratch.path() / "src").string(), PackLevel::kDefault, source, record));
    const fs::path changed = scratch.path() / "src" / "big.bin";
    {
      std::fstream file(changed, std::ios::in | std::ios::out | std::ios::binary);
      ASSERT_TRUE(file.is_open());
      file.seekp(static_cast<std::streamoff>(c.offset));
      const char flipped = static_cast<char>(SomeBytes(200000, 7)[c.offset] ^ 0x20);
      file.write(&flipped, 1);
    }
    if (c.truncate) fs::resize_file(changed, 199999);
    BytesSink sink;
    PackageSink* const sinks[1] = {&sink};
    const platform::Result packed =
        CompressPackages(&source, 1, sinks, std::string(), record, PackOptions());
    const std::string error = Text(packed, record);
    EXPECT_EQ(error.find("file changed while packing: "), 0u) << error;
    EXPECT_NE(error.find("big.bin"), std::string::npos) << error;
  }
}

TEST(Packer, RefusesTotalsBeyond32Bits) {
  struct Case {
    const char* label;
    std::vector<PackEntry> entries;
  } cases[] = {
      {"one file of 4 GiB", {{"big", "unused", true, 0x100000000ull}}},
      {"files adding up beyond 4 GiB",
       {{"a", "unused", true, 0x80000000ull}, {"b", "unused", true, 0x80000000ull}}},
      {"stream just too long with its prefix",
       {{"a", "unused", true, 0xFFFFFFFFull - kPrefixSize - kEntrySize - 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PackSource source;
    platform::FailureRecord record;
    const platform::Result laidOut = LayOut(c.entries, source, record);
    const std::string error = Text(laidOut, record);
    EXPECT_NE(error.find("4 GiB"), std::string::npos) << error;
    EXPECT_TRUE(source.memory.empty());
  }
}

// Each refusal names the problem and leaves no output file behind.
TEST(Packer, RefusesWhatAPackageCannotCarry) {
  struct Case {
    const char* label;
    void (*make)(const fs::path& source);
    const char* errorText;
    bool posixOnly;
  } cases[] = {
      {"source is a file", [](const fs::path& s) { WriteFile(s, "not a folder"); }, "not a folder",
       false},
      {"source is missing", [](const fs::path&) {}, "not a folder", false},
      {"name longer than the engine's path buffers",
       [](const fs::path& s) {
         fs::path p = s;
         for (int i = 0; i < 6; ++i) p /= std::string(200, static_cast<char>('a' + i));
         WriteFile(p / "f", "x");
       },
       "longer than 1023", true},
      {"non-ASCII name", [](const fs::path& s) { WriteFile(s / "caf\xc3\xa9", "x"); }, "ASCII",
       true},
      {"colon in a name", [](const fs::path& s) { WriteFile(s / "a:b", "x"); }, "colon", true},
      {"backslash in a name", [](const fs::path& s) { WriteFile(s / "a\\b", "x"); }, "not allowed",
       true},
      {"names differing only in case",
       [](const fs::path& s) {
         WriteFile(s / "Read.me", "1");
         WriteFile(s / "READ.ME", "2");
       },
       "only in case", true},
#ifndef _WIN32
      {"symbolic link",
       [](const fs::path& s) {
         WriteFile(s / "target", "x");
         fs::create_symlink(s / "target", s / "link");
       },
       "symbolic link", true},
      {"named pipe",
       [](const fs::path& s) {
         fs::create_directories(s);
         ASSERT_EQ(mkfifo((s / "pipe").c_str(), 0600), 0);
       },
       "neither a file nor a folder", true},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
#ifdef _WIN32
    if (c.posixOnly) continue;
#endif
    ScratchFolder scratch;
    const fs::path source = scratch.path() / "src";
    c.make(source);
    const fs::path output = scratch.path() / "out.pkg";
    std::string error;
    EXPECT_FALSE(PackToFile(source, output, error));
    EXPECT_NE(error.find(c.errorText), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(output));
  }
}

TEST(Packer, RefusesAFileItCannotRead) {
  ScratchFolder scratch;
  const fs::path source = scratch.path() / "src";
  WriteFile(source / "locked", "secret");
  const fs::path output = scratch.path() / "out.pkg";
#ifdef _WIN32
  platform::File holder;  // opened without sharing: nobody else may read it
  ASSERT_TRUE(holder.OpenForReadExclusive((source / "locked").string().c_str()));
#else
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permissions";
  fs::permissions(source / "locked", fs::perms::none);
#endif
  std::string error;
  EXPECT_FALSE(PackToFile(source, output, error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(output));
}

#ifndef _WIN32
// What lies in the folder beside the output once a pack has ended: only the output itself,
// never a temporary file.
std::vector<std::string> ItemsBeside(const fs::path& output) {
  std::vector<std::string> names;
  for (const auto& item : fs::directory_iterator(output.parent_path())) {
    const std::string name = item.path().filename().string();
    if (name != "src" && name != "outside") names.push_back(name);
  }
  return names;
}

// A file swapped after the folder was listed (the hook runs at that moment) fails the pack
// with a reason; nothing from outside the tree is read, nothing blocks, and an existing
// output is left as it was.
TEST(Packer, FilesSwappedAfterTheListingFailThePack) {
  struct Case {
    const char* label;
    void (*swap)(const fs::path& source, const fs::path& outside);
    const char* errorText;
  } cases[] = {
      {"file swapped for a link to an outside file",
       [](const fs::path& s, const fs::path& o) {
         fs::remove(s / "sub" / "data.txt");
         fs::create_symlink(o / "secret.txt", s / "sub" / "data.txt");
       },
       "file replaced by a symbolic link while packing"},
      {"empty file swapped for a named pipe",
       [](const fs::path& s, const fs::path&) {
         fs::remove(s / "empty");
         ASSERT_EQ(mkfifo((s / "empty").c_str(), 0600), 0);
       },
       "file replaced by a pipe, device or socket while packing"},
      {"file swapped for another of the same size",
       [](const fs::path& s, const fs::path&) {
         // Renamed over it, so that the new file cannot reuse the old one's inode.
         WriteFile(s / "sub" / "data.new", "swaps!");
         fs::rename(s / "sub" / "data.new", s / "sub" / "data.txt");
       },
       "file replaced while packing"},
      {"folder swapped for a link to an outside folder",
       [](const fs::path& s, const fs::path& o) {
         WriteFile(o / "data.txt", "secret");  // made first: it cannot reuse an inode
         fs::remove_all(s / "sub");
         fs::create_symlink(o, s / "sub");
       },
       "file replaced while packing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    const fs::path source = scratch.path() / "src";
    const fs::path outside = scratch.path() / "outside";
    MakeTree(source, {{"empty", ""}, {"sub/data.txt", "inside"}});
    WriteFile(outside / "secret.txt", "private");
    const fs::path output = scratch.path() / "out.pkg";
    WriteFile(output, "previous package");

    struct Swap {
      const Case* c;
      fs::path source, outside;
    } swap{&c, source, outside};
    PackOptions options;
    options.listed = [](void* context) {
      auto* s = static_cast<Swap*>(context);
      s->c->swap(s->source, s->outside);
    };
    options.listedContext = &swap;
    std::string error;
    EXPECT_FALSE(PackToFile(source, output, error, options));
    EXPECT_NE(error.find(c.errorText), std::string::npos) << error;
    EXPECT_EQ(ReadFile(output), "previous package");
    EXPECT_EQ(ItemsBeside(output), std::vector<std::string>({"out.pkg"}));
  }
}

// The output may replace a regular file only; a device, pipe, link or folder under its
// name is refused before anything is written, and is still there afterwards.
TEST(Packer, OutputThatIsNoRegularFileIsRefusedAndKept) {
  struct Case {
    const char* label;
    bool (*make)(const fs::path& output, const fs::path& outside);
    fs::file_type type;
  } cases[] = {
      {"character device",
       [](const fs::path& o, const fs::path&) {
         // The same device as /dev/full, made here so that no system node is at stake.
         return geteuid() == 0 && ::mknod(o.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
       },
       fs::file_type::character},
      {"named pipe",
       [](const fs::path& o, const fs::path&) { return mkfifo(o.c_str(), 0600) == 0; },
       fs::file_type::fifo},
      {"link to a file",
       [](const fs::path& o, const fs::path& outside) {
         fs::create_symlink(outside, o);
         return true;
       },
       fs::file_type::symlink},
      {"folder", [](const fs::path& o, const fs::path&) { return fs::create_directory(o); },
       fs::file_type::directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    MakeTree(scratch.path() / "src", {{"a.txt", "content"}});
    const fs::path outside = scratch.path() / "outside.txt";
    WriteFile(outside, "private");
    const fs::path output = scratch.path() / "out.pkg";
    if (!c.make(output, outside)) {
      std::printf("skipped: %s cannot be made here\n", c.label);
      continue;
    }
    std::string error;
    EXPECT_FALSE(PackToFile((scratch.path() / "src"), output, error));
    EXPECT_NE(error.find("must be a regular file or not exist"), std::string::npos) << error;
    EXPECT_EQ(fs::symlink_status(output).type(), c.type);
    EXPECT_EQ(ReadFile(outside), "private");
  }
}

// A write that fails part way leaves no output behind: no partial package, no temporary
// file, and an existing output as it was.
TEST(Packer, FailedWriteLeavesNoOutput) {
  constexpr rlim_t kLimit = 64 * 1024;
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an output exists" : "no output yet");
    ScratchFolder scratch;
    // Bytes that do not compress: the package is larger than the limit.
    std::string noise(4 * kLimit, '\0');
    std::uint32_t x = 12345;
    for (char& ch : noise) {
      x = x * 1103515245u + 12345u;
      ch = static_cast<char>(x >> 24);
    }
    MakeTree(scratch.path() / "src", {{"noise.bin", noise}});
    const fs::path output = scratch.path() / "out.pkg";
    if (existing) WriteFile(output, "previous package");
    std::string error;
    bool packed = true;
    {
      const FileSizeLimit limit(kLimit);
      packed = PackToFile((scratch.path() / "src"), output, error);
    }
    EXPECT_FALSE(packed);
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    if (existing) {
      EXPECT_EQ(ReadFile(output), "previous package");
      EXPECT_EQ(ItemsBeside(output), std::vector<std::string>({"out.pkg"}));
    } else {
      EXPECT_EQ(ItemsBeside(output), std::vector<std::string>());
    }
  }
}

TEST(Packer, ReplacesAnExistingOutputInOneStep) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"a.txt", "content"}});
  const fs::path output = scratch.path() / "out.pkg";
  WriteFile(output, "previous package");
  fs::create_hard_link(output, scratch.path() / "other-name.pkg");
  std::string error;
  ASSERT_TRUE(PackToFile((scratch.path() / "src"), output, error)) << error;
  std::vector<std::uint8_t> expected;
  ASSERT_TRUE(Pack((scratch.path() / "src"), expected, error)) << error;
  EXPECT_EQ(ReadFile(output), std::string(expected.begin(), expected.end()));
  // A new file took the name: the old one, under its other name, is unchanged.
  EXPECT_EQ(ReadFile(scratch.path() / "other-name.pkg"), "previous package");
}
#endif

}  // namespace
