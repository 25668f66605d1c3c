#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include "TestTree.h"
#include "package/PackageCheck.h"
#include "package/UnpackPackage.h"
#include "packer/Packer.h"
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
    if (std::string(c.planted) != "out") {
      EXPECT_EQ(ReadFile(scratch.path() / "out" / "a.txt"), "first");
    }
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
TEST(UnpackPackage, FileThatCannotBeCreatedFailsTheCallButNotTheOtherFiles) {
  ScratchFolder scratch;
  MakeTree(scratch.path() / "src", {{"a", "first"}, {"b", "blocked"}, {"c/d", "third"}});
  fs::create_directories(scratch.path() / "out" / "b");  // a folder where file b goes
  EXPECT_EQ(Unpack(Pack(scratch.path() / "src"), scratch.Target("out")),
            platform::kErrorAccessDenied);
  EXPECT_EQ(ReadFile(scratch.path() / "out" / "a"), "first");
  EXPECT_EQ(ReadFile(scratch.path() / "out" / "c" / "d"), "third");
}

#ifndef _WIN32
// Two entries fail in different ways (a file whose creation fails, a file whose write
// fails on a worker); the call reports the error of the first in entry order, whichever
// way round, and still writes the others.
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
    EXPECT_EQ(ReadFile(scratch.path() / "out" / "c"), "third");
    EXPECT_EQ(ReadFile(scratch.path() / "out" / "d" / "e"), "fourth");
  }
}

// When the call returns, the file phase is over: every write has completed, so the
// failure of the very last write is reported, and every other file is whole.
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
  tree["z_last"].resize(kLimit);  // what fitted under the limit
  EXPECT_EQ(ReadTree(scratch.path() / "out"), tree);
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
// Under the ANSI code page 932 (a test entry of its own sets a Japanese locale) 0x95 0x5C
// is the one character U+8868, whose second byte must not end a folder.
TEST(CreateDirectoryPath, CodePage932CreatesNoFolderAtASecondByte) {
  if (::GetACP() != 932) GTEST_SKIP() << "the ANSI code page is " << ::GetACP() << ", not 932";
  ScratchFolder scratch;
  const std::string base = scratch.path().string();
  EXPECT_EQ(package::CreateDirectoryPath((base + "\\a\x95\\b\\c\x95\\\\").c_str()), 1u);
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
