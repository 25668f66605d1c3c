#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "TestTree.h"
#include "package/CreatedTree.h"
#include "package/Lzma.h"
#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "package/UnpackPackage.h"
#include "packer/LzmaEncoder.h"
#include "packer/Packer.h"
#include "platform/byte_source.h"
#include "platform/little_endian.h"
#include "platform/platform.h"

namespace {

using namespace packagetest;

std::vector<std::uint8_t> Pack(const fs::path& source) {
  std::vector<std::uint8_t> package;
  platform::FailureRecord record;
  EXPECT_TRUE(packer::PackFolder(source.string(), package, record)) << record.path;
  return package;
}

platform::ErrorCode Unpack(const std::vector<std::uint8_t>& p, const std::string& target) {
  return package::UnpackPackage(View(p), target.c_str()).code();
}

std::string DeepName(int depth) {
  std::string name;
  for (int i = 0; i < depth; ++i) name += "d" + std::to_string(i) + "/";
  return name;
}

TEST(UnpackPackage, RoundTripsTreesThroughThePacker) {
  struct Case {
    const char* label;
    Tree tree;
  } cases[] = {
      {"nothing at all", {}},
      {"empty files", {{"a", ""}, {"b/c", ""}, {"b/d", "x"}, {"e", ""}}},
      {"empty folders", {{"a/", ""}, {"a/b/", ""}, {"c/", ""}, {"c/f", "data"}}},
      {"deep folders", {{DeepName(40) + "leaf.txt", "deep"}, {DeepName(12), ""}}},
      {"names that sort differently upper-cased",
       {{"_z", "1"}, {"b.txt", "2"}, {"Abc/x", "3"}, {"abd", "4"}, {"ABE/", ""}, {"a_b", "5"}}},
      {"contents larger than one chunk",
       {{"big.bin", SomeBytes(700000, 3)}, {"mid/a.dll", SomeBytes(90000, 4)}, {"z", "z"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    MakeTree(scratch.path() / "src", c.tree);
    const std::vector<std::uint8_t> p = Pack(scratch.path() / "src");
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(Unpack(p, scratch.Target("out")), platform::kErrorSuccess);
    EXPECT_EQ(ReadTree(scratch.path() / "out"), ReadTree(scratch.path() / "src"));
  }
}

// Chunks from another cut and with end markers: the reader follows each chunk's
// unpackedSize and never assumes equal chunks or padding.
TEST(UnpackPackage, ReadsUnequalChunksWithEndMarkers) {
  const std::vector<StreamItem> items = {
      {false, "dir\\", ""},
      {true, "dir\\one", SomeBytes(5000, 7)},
      {true, "two", SomeBytes(20000, 8)},
  };
  const Stream s = BuildStream(items, false);
  const auto total = static_cast<std::uint32_t>(s.bytes.size());
  const std::uint32_t sizes[5] = {1, 0, total / 2, 7, total - total / 2 - 8};
  std::vector<std::uint8_t> p;
  ASSERT_TRUE(packer::CompressPackage(s.header, s.bytes, sizes, p, packer::PackOptions(), true));
  ScratchFolder scratch;
  ASSERT_EQ(Unpack(p, scratch.Target("out")), platform::kErrorSuccess);
  EXPECT_EQ(ReadFile(scratch.path() / "out" / "dir" / "one"), items[1].content);
  EXPECT_EQ(ReadFile(scratch.path() / "out" / "two"), items[2].content);
}

TEST(UnpackPackage, NullArgumentsCreateNothing) {
  ScratchFolder scratch;
  const std::vector<std::uint8_t> p = Pack(scratch.path());
  const std::string target = scratch.Target("out");
  EXPECT_EQ(package::UnpackPackage(platform::ByteView(nullptr, 136), target.c_str()).code(),
            platform::kErrorInvalidParameter);
  EXPECT_EQ(package::UnpackPackage(View(p), nullptr).code(), platform::kErrorInvalidParameter);
  EXPECT_FALSE(fs::exists(scratch.path() / "out"));
}

TEST(UnpackPackage, FiveWorkersPerProcessorAtMostTen) {
  EXPECT_EQ(package::WorkerCountFor(1), 5u);
  EXPECT_EQ(package::WorkerCountFor(2), 10u);
  EXPECT_EQ(package::WorkerCountFor(3), 10u);
  EXPECT_EQ(package::WorkerCountFor(64), 10u);
}

// With no files there are no writes to wait for; a wait here would never end.
TEST(UnpackPackage, FoldersOnlyPackageReturnsWithoutWaitingForWrites) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"a/b/c/", ""}, {"d/", ""}});
  const std::vector<std::uint8_t> p = Pack(scratch.path() / "src");
  ASSERT_EQ(HeaderOf(p).fileCount, 0u);
  ASSERT_EQ(Unpack(p, scratch.Target("out")), platform::kErrorSuccess);
  EXPECT_TRUE(fs::is_directory(scratch.path() / "out" / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(scratch.path() / "out" / "d"));
}

TEST(UnpackPackage, ReplacesAnExistingFile) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"f.txt", "new"}});
  WriteFile(scratch.path() / "out" / "f.txt", "an older and much longer content");
  ASSERT_EQ(Unpack(Pack(scratch.path() / "src"), scratch.Target("out")), platform::kErrorSuccess);
  EXPECT_EQ(ReadFile(scratch.path() / "out" / "f.txt"), "new");
}

#ifndef _WIN32
// Whatever someone left in the target where the package puts an entry is neither followed
// nor opened: the entry fails with a reason, the outside stays untouched, and a pipe never
// blocks the call. The other entries are still written.
TEST(UnpackPackage, PlantedLinksAndPipesInTheTargetAreNotFollowedNorOpened) {
  struct Case {
    const char* label;
    const char* planted;  // relative to the target folder's parent
    enum { kLinkToFile, kLinkToFolder, kPipe } kind;
    platform::ErrorCode error;
  } cases[] = {
      {"link where a file goes", "out/conf/settings.ini", Case::kLinkToFile,
       platform::kErrorStoppedOnSymlink},
      {"pipe where a file goes", "out/conf/settings.ini", Case::kPipe, platform::kErrorBadFileType},
      {"link where a folder goes", "out/conf", Case::kLinkToFolder,
       platform::kErrorStoppedOnSymlink},
      {"pipe where a folder goes", "out/conf", Case::kPipe, platform::kErrorBadFileType},
      {"link as the slot folder itself", "out", Case::kLinkToFolder,
       platform::kErrorStoppedOnSymlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    MakeTree(scratch.path() / "src", {{"a.txt", "first"}, {"conf/settings.ini", "packaged"}});
    const fs::path outside = scratch.path() / "outside";
    WriteFile(outside / "settings.ini", "private");
    const fs::path planted = scratch.path() / c.planted;
    fs::create_directories(planted.parent_path());
    if (c.kind == Case::kLinkToFile) fs::create_symlink(outside / "settings.ini", planted);
    if (c.kind == Case::kLinkToFolder) fs::create_symlink(outside, planted);
    if (c.kind == Case::kPipe) {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    }
    EXPECT_EQ(Unpack(Pack(scratch.path() / "src"), scratch.Target("out")), c.error);
    EXPECT_EQ(ReadFile(outside / "settings.ini"), "private");
    EXPECT_FALSE(fs::exists(outside / "a.txt"));
    EXPECT_FALSE(fs::exists(outside / "conf"));
    // The call fails as a whole: what it created goes, what was planted stays.
    EXPECT_FALSE(fs::exists(scratch.path() / "out" / "a.txt"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(planted)));
  }
}

// An existing file is replaced by a new one: another name of the old file keeps the old
// content.
TEST(UnpackPackage, ReplacesAnExistingFileWithoutWritingThroughIt) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"f.txt", "new"}});
  WriteFile(scratch.path() / "keep.txt", "old");
  fs::create_directories(scratch.path() / "out");
  fs::create_hard_link(scratch.path() / "keep.txt", scratch.path() / "out" / "f.txt");
  ASSERT_EQ(Unpack(Pack(scratch.path() / "src"), scratch.Target("out")), platform::kErrorSuccess);
  EXPECT_EQ(ReadFile(scratch.path() / "out" / "f.txt"), "new");
  EXPECT_EQ(ReadFile(scratch.path() / "keep.txt"), "old");
}
#endif

// A file that cannot be created does not stop the others, but the call reports it.
// A create failure on the calling thread (a shared file) or on a worker (an owned one)
// fails the call, and whatever the call created goes again: what was there stays.
TEST(UnpackPackage, FileThatCannotBeCreatedFailsTheCallAndLeavesTheTargetAsItWas) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"a", "first"}, {"b", "blocked"}, {"c/d", "third"}});
  const fs::path out = scratch.path() / "out";
  // A folder where file b goes, and files of the user's beside and inside it.
  MakeTree(out, {{"keep.txt", "kept"}, {"b/mine.txt", "mine"}});
  const Tree before = ReadTree(out);
  EXPECT_EQ(Unpack(Pack(scratch.path() / "src"), scratch.Target("out")),
            platform::kErrorAccessDenied);
  EXPECT_EQ(ReadTree(out), before);
  EXPECT_FALSE(fs::exists(out / "c"));
}

// A caller that unpacks several packages as one keeps each tree and removes what a call
// created after it succeeded, once its own buffer for the target's name is gone.
TEST(UnpackPackage, ATreeKeptByTheCallerRemovesWhatTheCallCreatedLater) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"a", SomeBytes(300000, 3)}, {"c/d", "third"}, {"e/", ""}});
  const fs::path out = scratch.path() / "out";
  MakeTree(out, {{"keep.txt", "kept"}, {"c/mine.txt", "mine"}});
  const Tree before = ReadTree(out);
  const std::vector<std::uint8_t> p = Pack(scratch.path() / "src");
  package::CreatedTree tree;
  {
    std::string name = scratch.Target("out");
    const package::TargetFolder target = package::TargetOf(name.c_str());
    const platform::MemorySource source(View(p));
    ASSERT_TRUE(package::UnpackPackage(source, target, &tree).ok());
    EXPECT_EQ(ReadFile(out / "c" / "d"), "third");
    std::fill(name.begin(), name.end(), 'x');
  }
  tree.RemoveCreated();
  EXPECT_EQ(ReadTree(out), before);
  EXPECT_FALSE(fs::exists(out / "e"));
  tree.RemoveCreated();  // nothing a second time
  EXPECT_EQ(ReadTree(out), before);
}

#ifndef _WIN32
// Two entries fail in different ways (a file whose creation fails, a file whose write
// fails on a worker); the call reports the error of the first in entry order, whichever
// way round, and removes every file and folder it created, the cut file among them.
TEST(UnpackPackage, ReportsTheFirstFailingEntryInEntryOrder) {
  constexpr rlim_t kLimit = 64 * 1024;
  const std::string tooLarge = SomeBytes(kLimit + 4096, 5);
  struct Case {
    const char* label;
    const char* blocked;   // a folder stands where this file goes
    const char* tooLarge;  // this file's write goes past the limit
    platform::ErrorCode expected;
  } cases[] = {
      {"write failure first", "b", "a", platform::kErrorFileTooLarge},
      {"creation failure first", "a", "b", platform::kErrorAccessDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchFolder scratch;
    MakeTree(scratch.path() / "src",
             {{c.blocked, "blocked"}, {c.tooLarge, tooLarge}, {"c", "third"}, {"d/e", "fourth"}});
    const std::vector<std::uint8_t> p = Pack(scratch.path() / "src");
    fs::create_directories(scratch.path() / "out" / c.blocked);
    platform::ErrorCode result = platform::kErrorSuccess;
    {
      const FileSizeLimit limit(kLimit);
      result = Unpack(p, scratch.Target("out"));
    }
    EXPECT_EQ(result, c.expected);
    EXPECT_FALSE(fs::exists(scratch.path() / "out" / c.tooLarge));
    EXPECT_FALSE(fs::exists(scratch.path() / "out" / "c"));
    EXPECT_FALSE(fs::exists(scratch.path() / "out" / "d"));
    EXPECT_TRUE(fs::is_directory(scratch.path() / "out" / c.blocked));
  }
}

// When the call returns, the file phase is over: every write has completed, so the
// failure of the very last write is reported, and nothing of the call is left.
TEST(UnpackPackage, ReturnsOnlyOnceEveryWriteHasCompleted) {
  // The last write stops at the limit only after some milliseconds of writing, long after
  // a call that did not wait for it would have returned.
  constexpr rlim_t kLimit = 8 << 20;
  ScratchFolder scratch;
  Tree tree;
  for (int i = 0; i < 30; ++i) {
    tree["f" + std::to_string(100 + i)] = SomeBytes(4096 + 512 * i, static_cast<unsigned>(i));
  }
  tree["z_last"] = std::string(3 * kLimit, 'z');  // the last entry, and too large to write
  MakeTree(scratch.path() / "src", tree);
  const std::vector<std::uint8_t> p = Pack(scratch.path() / "src");
  platform::ErrorCode result = platform::kErrorSuccess;
  {
    const FileSizeLimit limit(kLimit);
    result = Unpack(p, scratch.Target("out"));
  }
  EXPECT_EQ(result, platform::kErrorFileTooLarge);
  // Removed after the last write ended: a write still going would have left the file.
  EXPECT_FALSE(fs::exists(scratch.path() / "out"));
}
#endif

TEST(UnpackPackage, TwoCallsAtOnceAreIndependent) {
  ScratchFolder scratch;
  const Tree first = {{"x/1", SomeBytes(300000, 1)}, {"2", "two"}};
  const Tree second = {{"y/", ""}, {"y/3", SomeBytes(200000, 2)}};
  MakeTree(scratch.path() / "s1", first);
  MakeTree(scratch.path() / "s2", second);
  const auto p1 = Pack(scratch.path() / "s1");
  const auto p2 = Pack(scratch.path() / "s2");
  const std::string t1 = scratch.Target("o1"), t2 = scratch.Target("o2");
  struct Call {
    const std::vector<std::uint8_t>* package;
    const std::string* target;
    platform::ErrorCode result;
    static std::uint32_t Run(void* raw) {
      auto* call = static_cast<Call*>(raw);
      call->result = Unpack(*call->package, *call->target);
      return 0;
    }
  } calls[2] = {{&p1, &t1, platform::kErrorInvalidData}, {&p2, &t2, platform::kErrorInvalidData}};
  platform::Thread threads[2];
  ASSERT_TRUE(threads[0].Start(Call::Run, &calls[0]));
  ASSERT_TRUE(threads[1].Start(Call::Run, &calls[1]));
  platform::JoinAll(threads, 2);
  EXPECT_EQ(calls[0].result, platform::kErrorSuccess);
  EXPECT_EQ(calls[1].result, platform::kErrorSuccess);
  EXPECT_EQ(ReadTree(scratch.path() / "o1"), ReadTree(scratch.path() / "s1"));
  EXPECT_EQ(ReadTree(scratch.path() / "o2"), ReadTree(scratch.path() / "s2"));
}

TEST(CreateDirectoryPath, CreatesPrefixesUpToTheLastSeparator) {
  ScratchFolder scratch;
  const std::string base = scratch.path().string();
  EXPECT_EQ(package::CreateDirectoryPath((base + "\\a\\b\\c\\").c_str()), 1u);
  EXPECT_TRUE(fs::is_directory(scratch.path() / "a" / "b" / "c"));
  // Without a trailing separator the last component is a name, not a folder.
  EXPECT_EQ(package::CreateDirectoryPath((base + "\\p/q\\last").c_str()), 1u);
  EXPECT_TRUE(fs::is_directory(scratch.path() / "p" / "q"));
  EXPECT_FALSE(fs::exists(scratch.path() / "p" / "q" / "last"));
  // Existing folders are fine; repeated separators too.
  EXPECT_EQ(package::CreateDirectoryPath((base + "\\a\\\\b\\").c_str()), 1u);
}

#ifdef _WIN32
// Under the ANSI code page 932 (a test entry of its own sets a Japanese locale) paths are
// UTF-8 still: U+8868 (0xE8 0xA1 0xA8; 0x95 0x5C in the code page) names the folders, and
// its bytes end none.
TEST(CreateDirectoryPath, CodePage932CreatesTheFoldersAUtf8PathNames) {
  if (::GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 932";
  ScratchFolder scratch;
  const std::string base = scratch.path().string();
  EXPECT_EQ(package::CreateDirectoryPath((base + "\\a\xE8\xA1\xA8"
                                                 "b\\c\xE8\xA1\xA8\\")
                                             .c_str()),
            1u);
  std::vector<std::wstring> names;
  for (const auto& item : fs::recursive_directory_iterator(scratch.path())) {
    names.push_back(item.path().lexically_relative(scratch.path()).wstring());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"a\u8868b", L"a\u8868b\\c\u8868"}));
}
#endif

TEST(CreateDirectoryPath, StopsAtTheFirstFolderItCannotCreate) {
  ScratchFolder scratch;
  const std::string base = scratch.path().string();
  WriteFile(scratch.path() / "file", "in the way");
  // The file "file" exists, so "file\" counts as existing; its child cannot be made.
  EXPECT_EQ(package::CreateDirectoryPath((base + "\\file\\sub\\deeper\\").c_str()), 0u);
  EXPECT_FALSE(fs::exists(scratch.path() / "file" / "sub"));
}

TEST(CreateDirectoryPath, RefusesPrefixesBeyondItsWorkArea) {
  ScratchFolder scratch;
  std::string path = scratch.path().string() + "\\";
  while (path.size() < 2100) path += "abcdefghij\\";
  platform::SetLastErrorCode(0);
  EXPECT_EQ(package::CreateDirectoryPath(path.c_str()), 0u);
  EXPECT_EQ(platform::GetLastErrorCode(), platform::kErrorFilenameExcedRange);
}

}  // namespace

// A package read through a source that is not in memory, whose reads fail with a
// recognisable error once they reach `failAt`.
class FailingSource final : public platform::ByteSource {
 public:
  FailingSource(const std::vector<std::uint8_t>& bytes, std::uint64_t failAt)
      : bytes_(bytes), failAt_(failAt) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  platform::Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset <= failAt_ && failAt_ < offset + size) {
      return platform::Result::Failure(kReadError, "test read");
    }
    return platform::MemorySource(View(bytes_)).ReadAt(offset, buffer, size);
  }
  static constexpr platform::ErrorCode kReadError = 1117;  // ERROR_IO_DEVICE

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::uint64_t failAt_;
};

std::string Incompressible(std::size_t size, std::uint32_t seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// A small package of five unequal chunks: a file whose content spans chunks 0 to 2 (chunk
// 1 packs to more than one input piece of the decoder), one that spans chunks 2 to 4, a
// file that shares another's content, empty files, and the names in chunk 4.
struct Fixture {
  Stream stream;
  std::uint32_t sizes[package::kChunkCount];
  Tree expected;  // the tree it unpacks to
};

enum Entry : std::uint32_t { kDir, kSmall, kEmpty, kBig, kShared, kLast, kLastEmpty };

Fixture MakeFixture() {
  Fixture f;
  const std::string small = SomeBytes(3000, 1), big = Incompressible(1300000, 7),
                    last = SomeBytes(2000, 5);
  f.stream = BuildStream({{false, "dir\\", ""},
                          {true, "dir\\a.txt", small},
                          {true, "dir\\empty", ""},
                          {true, "big.bin", big},
                          {true, "copy.txt", ""},
                          {true, "last.txt", last},
                          {true, "z_empty", ""}},
                         false);
  // copy.txt shares a.txt's content.
  const package::EntryRecord a = EntryOf(f.stream.bytes, kSmall);
  SetEntryFieldOf(f.stream, kShared, 8, a.dataOffset);
  SetEntryFieldOf(f.stream, kShared, 16, a.size);
  AddChecks(f.stream);
  const std::uint32_t bigStart = EntryOf(f.stream.bytes, kBig).dataOffset;
  const std::uint32_t total = f.stream.header.unpackedTotal;
  f.sizes[0] = bigStart + 100;
  f.sizes[1] = 1200000;
  f.sizes[2] = bigStart + 1300000 + 500 - f.sizes[0] - f.sizes[1];
  f.sizes[3] = 10;
  f.sizes[4] = total - f.sizes[0] - f.sizes[1] - f.sizes[2] - f.sizes[3];
  f.expected = {{"dir/", ""},        {"dir/a.txt", small}, {"dir/empty", ""}, {"big.bin", big},
                {"copy.txt", small}, {"last.txt", last},   {"z_empty", ""}};
  return f;
}

// A tree by names, sizes and CRCs, so that a mismatch prints short.
std::map<std::string, std::string> Summary(const Tree& tree) {
  std::map<std::string, std::string> summary;
  for (const auto& [name, content] : tree) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(content.data());
    summary[name] = std::to_string(content.size()) + " bytes, CRC " +
                    std::to_string(package::Crc32Update(0, data, content.size()));
  }
  return summary;
}

std::vector<std::uint8_t> Compress(const Fixture& f) {
  std::vector<std::uint8_t> p;
  EXPECT_TRUE(packer::CompressPackage(f.stream.header, f.stream.bytes, f.sizes, p));
  return p;
}

// Whatever fails once the checks of the table and names have passed (a read, a file's
// check, a chunk's end), the call fails with its reason and removes exactly what it
// created: what the target held before stays, an existing folder that is also an entry
// included, and a target it created is gone.
TEST(UnpackPackage, AFailureLeavesTheTargetAsItWas) {
  const Fixture sound = MakeFixture();
  const std::vector<std::uint8_t> soundPackage = Compress(sound);
  const auto chunk = [&](std::uint32_t k) { return ChunkOf(soundPackage, k); };
  const auto dataOf = [&](std::uint32_t entry) {
    return EntryOf(sound.stream.bytes, entry).dataOffset;
  };
  constexpr std::uint64_t kNever = ~std::uint64_t{0};
  struct Case {
    const char* label;
    std::uint32_t flipStreamByte;  // 0: none (the table's first byte is never flipped)
    bool uncleanChunk2;            // chunk 2's packed size takes a byte of chunk 3
    std::uint64_t failReadAt;
    bool existingTarget;
    platform::ErrorCode expected;
  } cases[] = {
      {"sound, into an existing target", 0, false, kNever, true, platform::kErrorSuccess},
      {"sound, into a new target", 0, false, kNever, false, platform::kErrorSuccess},
      {"a read of the header fails", 0, false, 5, true, FailingSource::kReadError},
      {"a read of chunk 0 fails", 0, false, chunk(0).packedOffset + 7, true,
       FailingSource::kReadError},
      {"a read of chunk 1 fails after its first piece", 0, false,
       chunk(1).packedOffset + chunk(1).packedSize - 3, true, FailingSource::kReadError},
      {"a read of chunk 2 fails, new target", 0, false, chunk(2).packedOffset + 9, false,
       FailingSource::kReadError},
      {"a read of chunk 4 fails", 0, false, chunk(4).packedOffset + chunk(4).packedSize - 1, true,
       FailingSource::kReadError},
      {"a file in chunk 0 fails its check", dataOf(kSmall) + 10, false, kNever, true,
       platform::kErrorCrc},
      {"a file's part in chunk 4 fails its check", dataOf(kLast) + 1999, false, kNever, true,
       platform::kErrorCrc},
      {"a spanning file fails its check in chunk 1, new target", dataOf(kBig) + 500000, false,
       kNever, false, platform::kErrorCrc},
      {"chunk 2 does not end cleanly", 0, true, kNever, true, platform::kErrorCrc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::uint8_t> p = soundPackage;
    if (c.flipStreamByte != 0) {
      Fixture f = MakeFixture();
      f.stream.bytes[c.flipStreamByte] ^= 0x20;  // after the checks were computed
      p = Compress(f);
    }
    if (c.uncleanChunk2) {
      platform::StoreU32(&p[package::kHeaderSize + 2 * package::kChunkRecordSize],
                         ChunkOf(p, 2).packedSize + 1);
    }
    ScratchFolder scratch;
    const fs::path out = scratch.path() / "out";
    if (c.existingTarget) MakeTree(out, {{"keep.txt", "kept"}, {"dir/old.txt", "old"}});
    const Tree before = c.existingTarget ? ReadTree(out) : Tree{};
    // With the last chunk kept by the structure pass, and decoded twice.
    for (const std::uint64_t reserve : {package::kKeptChunkReserve, std::uint64_t{0}}) {
      SCOPED_TRACE(reserve == 0 ? "nothing kept" : "last chunk kept");
      const FailingSource source(p, c.failReadAt);
      const platform::Result result =
          package::UnpackPackage(source, scratch.Target("out").c_str(), reserve);
      EXPECT_EQ(result.code(), c.expected);
      if (c.expected == platform::kErrorSuccess) {
        Tree expected = sound.expected;
        expected.insert(before.begin(), before.end());
        EXPECT_EQ(Summary(ReadTree(out)), Summary(expected));
      } else if (c.existingTarget) {
        EXPECT_EQ(Summary(ReadTree(out)), Summary(before));
      } else {
        EXPECT_FALSE(fs::exists(out));
      }
      if (c.expected == platform::kErrorSuccess) {
        fs::remove_all(out);
        if (c.existingTarget) MakeTree(out, {{"keep.txt", "kept"}, {"dir/old.txt", "old"}});
      }
    }
  }
}

// The fixture's chunks packed again with a small dictionary (0: as the packer packs them),
// so that the chunks that decode ahead of the table's checks fill their windows many
// times over.
std::vector<std::uint8_t> CompressWithDictionary(const Fixture& f, std::uint32_t dictionary) {
  std::vector<std::uint8_t> p = Compress(f);
  if (dictionary == 0) return p;
  std::vector<std::uint8_t> packed;
  std::uint32_t start = 0;
  for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
    packer::LzmaEncodeSettings settings;
    settings.dictionarySize = dictionary;
    const platform::ByteView input(f.stream.bytes.data() + start, f.sizes[k]);
    std::size_t size = f.sizes[k] + f.sizes[k] / 4 + 4096;
    std::vector<std::uint8_t> out(size);
    std::uint8_t props[package::kPropsSize];
    EXPECT_TRUE(packer::LzmaEncodeStream(input, settings, out.data(), size, props,
                                         package::HeapAllocator()));
    std::uint8_t* record = &p[package::kHeaderSize + k * package::kChunkRecordSize];
    platform::StoreU32(record, static_cast<std::uint32_t>(size));
    platform::StoreU32(record + 4,
                       static_cast<std::uint32_t>(package::kPrefixSize + packed.size()));
    std::copy(props, props + package::kPropsSize, record + 16);
    packed.insert(packed.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size));
    start += f.sizes[k];
  }
  p.resize(package::kPrefixSize);
  p.insert(p.end(), packed.begin(), packed.end());
  return p;
}

// The chunks that the table's checks do not need decode while those checks go on, and the
// chunk that the checks decoded last is written from memory when it fits the reserve. A
// package refused by the checks, or failing after them, leaves nothing behind whichever
// chunks ran ahead and however far; a sound one unpacks exactly, whether its last chunk
// was kept, did not fit, or nothing could be kept. The engine's verdict is the check's.
TEST(UnpackPackage, ChunksThatRunAheadOfTheChecksWriteNothingUntilTheyPass) {
  const auto withName = [](const char* from, const char* to) {
    Fixture f = MakeFixture();
    const std::string name(from);
    auto at = std::search(f.stream.bytes.begin(), f.stream.bytes.end(), name.begin(), name.end());
    EXPECT_NE(at, f.stream.bytes.end());
    std::copy(to, to + name.size(), at);
    return f;
  };
  const Fixture sound = MakeFixture();
  const std::uint32_t lastChunk = sound.sizes[4];
  struct Case {
    const char* label;
    Fixture fixture;
    std::uint32_t flipStreamByte;  // 0: none
    bool garbleChunk1;
  } cases[] = {
      {"sound", sound, 0, false},
      {"a name leads outside the target", withName("last.txt", "..\\t.txt"), 0, false},
      {"a file fails its check", sound, EntryOf(sound.stream.bytes, kBig).dataOffset + 1200000,
       false},
      {"chunk 1 is garbled", sound, 0, true},
  };
  const std::uint64_t reserves[] = {package::kKeptChunkReserve, lastChunk - 1u, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f = c.fixture;
    if (c.flipStreamByte != 0) f.stream.bytes[c.flipStreamByte] ^= 0x20;
    for (const std::uint32_t dictionary : {0u, 4096u}) {
      SCOPED_TRACE("dictionary " + std::to_string(dictionary));
      std::vector<std::uint8_t> p = CompressWithDictionary(f, dictionary);
      if (c.garbleChunk1) {
        const package::ChunkRecord chunk1 = ChunkOf(p, 1);
        std::fill_n(p.begin() + chunk1.packedOffset + chunk1.packedSize / 2, 64, 0x55);
      }
      const platform::ErrorCode expected = package::CheckPackage(View(p), 0xFFFFFFFFu, 0).code();
      // Only the first case is sound.
      ASSERT_EQ(expected == platform::kErrorSuccess, &c == &cases[0]) << expected;
      for (const std::uint64_t reserve : reserves) {
        SCOPED_TRACE("reserve " + std::to_string(reserve));
        ScratchFolder scratch;
        const fs::path out = scratch.path() / "out";
        const platform::Result result = package::UnpackPackage(
            platform::MemorySource(View(p)), scratch.Target("out").c_str(), reserve);
        EXPECT_EQ(result.code(), expected);
        if (expected == platform::kErrorSuccess) {
          EXPECT_EQ(Summary(ReadTree(out)), Summary(sound.expected));
        } else {
          EXPECT_FALSE(fs::exists(out));
        }
      }
    }
  }
}

#ifndef _WIN32
// The engine holds a file open only while its chunk writes it: hundreds of files unpack
// under a limit of open descriptors far below their number (the tool runs under a soft
// limit of 1024).
TEST(UnpackPackage, HoldsFewFilesOpenAtOnce) {
  ScratchFolder scratch;
  Tree tree;
  for (int i = 0; i < 400; ++i) {
    tree["f" + std::to_string(1000 + i)] = SomeBytes(700 + 13 * i, static_cast<unsigned>(i));
  }
  MakeTree(scratch.path() / "src", tree);
  const std::vector<std::uint8_t> p = Pack(scratch.path() / "src");
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &previous), 0);
  rlimit low = previous;
  low.rlim_cur = 96;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const platform::ErrorCode result = Unpack(p, scratch.Target("out"));
  setrlimit(RLIMIT_NOFILE, &previous);
  EXPECT_EQ(result, platform::kErrorSuccess);
  EXPECT_EQ(Summary(ReadTree(scratch.path() / "out")), Summary(tree));
}
#endif
