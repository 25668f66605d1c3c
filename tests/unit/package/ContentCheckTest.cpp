#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "TestTree.h"
#include "package/ContentCheck.h"
#include "package/Crc32.h"
#include "package/PackageReader.h"
#include "package/UnpackPackage.h"
#include "packer/Packer.h"

namespace {

using namespace packagetest;
using package::PackageFault;

// A stream of three files whose contents are cut into five chunks at `cuts`, fed to a
// ContentCheck in pieces of `piece` bytes, chunk by chunk in `order`.
struct FeedCase {
  const char* label;
  std::uint32_t cuts[4];  // chunk starts 1..4 as offsets into the stream
  std::size_t piece;
  std::uint32_t order[5];
};

std::vector<StreamItem> Files() {
  return {{true, "first", SomeBytes(700, 1)},
          {true, "empty", ""},
          {true, "second", SomeBytes(2500, 2)},
          {true, "third", SomeBytes(40, 3)}};
}

PackageFault FeedAndVerify(const Stream& s, const FeedCase& c, std::uint32_t* firstMismatch) {
  const std::uint32_t total = s.header.unpackedTotal;
  const std::uint32_t starts[5] = {0, c.cuts[0], c.cuts[1], c.cuts[2], c.cuts[3]};
  package::ContentCheck check;
  EXPECT_EQ(check.Prepare(View(s.bytes), s.header.entryCount, starts, total), PackageFault::kNone);
  for (std::uint32_t k : c.order) {
    const std::uint32_t end = k + 1 < 5 ? starts[k + 1] : total;
    for (std::uint32_t at = starts[k]; at < end;) {
      const std::uint32_t n =
          std::min<std::uint32_t>(static_cast<std::uint32_t>(c.piece), end - at);
      check.Feed(k, at, s.bytes.data() + at, n);
      at += n;
    }
  }
  const PackageFault fault = check.Verify();
  if (firstMismatch != nullptr) *firstMismatch = check.FirstMismatch();
  return fault;
}

// Where the chunks are cut, in what order and in what pieces they are fed, must not change
// the verdict: files inside one chunk, across several and across all five, fed whole or a
// byte at a time, in chunk order or not.
const FeedCase kFeeds[] = {
    {"files inside chunks", {96, 796, 3296, 3336}, 1u << 20, {0, 1, 2, 3, 4}},
    {"a file across three chunks", {300, 1200, 2000, 3340}, 1u << 20, {4, 2, 0, 3, 1}},
    {"the second file across all five", {1000, 1500, 2000, 2500}, 7, {0, 1, 2, 3, 4}},
    {"byte by byte, backwards", {100, 1700, 1701, 3300}, 1, {4, 3, 2, 1, 0}},
    {"empty chunks", {96, 96, 3000, 3000}, 64, {1, 3, 0, 4, 2}},
};

TEST(ContentCheck, SoundContentPassesHoweverTheStreamIsCutAndFed) {
  Stream s = BuildStream(Files(), false);
  AddChecks(s);
  for (const FeedCase& c : kFeeds) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FeedAndVerify(s, c, nullptr), PackageFault::kNone);
  }
}

TEST(ContentCheck, AFlippedBitIsFoundInEveryPartOfAFile) {
  Stream s = BuildStream(Files(), false);
  AddChecks(s);
  const package::EntryRecord second = EntryOf(s.bytes, 2);
  for (const FeedCase& c : kFeeds) {
    // First and last byte of the file, and one in each chunk it crosses.
    for (std::uint32_t at :
         {second.dataOffset, second.dataOffset + 1250u, second.dataOffset + second.size - 1}) {
      SCOPED_TRACE(std::string(c.label) + ", byte " + std::to_string(at));
      Stream damaged = s;
      damaged.bytes[at] ^= 0x40;
      std::uint32_t first = 99;
      EXPECT_EQ(FeedAndVerify(damaged, c, &first), PackageFault::kContentMismatch);
      EXPECT_EQ(first, 2u);
    }
  }
}

// Which entries are checked: files of the CRC-32 kind. Zeros (older packages) and kinds
// this reader does not know are not checked, whatever their check word says; files that
// share content are each checked; the first mismatch in entry order is named.
TEST(ContentCheck, ChecksOnlyFilesOfTheCrcKind) {
  const FeedCase& feed = kFeeds[2];
  struct Case {
    const char* label;
    void (*edit)(Stream&);
    std::uint32_t checked;
    PackageFault expected;
    std::uint32_t firstMismatch;
  } cases[] = {
      {"no checks at all", [](Stream&) {}, 0, PackageFault::kNone, 0},
      {"all checked", [](Stream& s) { AddChecks(s); }, 4, PackageFault::kNone, 0},
      {"an unknown kind with a wrong check",
       [](Stream& s) {
         AddChecks(s);
         SetEntryFieldOf(s, 0, 12, 0x35484153);
         SetEntryFieldOf(s, 0, 20, 12345);
       },
       3, PackageFault::kNone, 0},
      {"kind zero with a wrong check",
       [](Stream& s) {
         AddChecks(s);
         SetEntryFieldOf(s, 3, 12, 0);
         SetEntryFieldOf(s, 3, 20, 1);
       },
       3, PackageFault::kNone, 0},
      {"two files sharing content, the later one wrong",
       [](Stream& s) {
         AddChecks(s);
         SetEntryFieldOf(s, 3, 8, EntryOf(s.bytes, 2).dataOffset);
         SetEntryFieldOf(s, 3, 16, EntryOf(s.bytes, 2).size);
         SetEntryFieldOf(s, 3, 20, EntryOf(s.bytes, 2).check ^ 1);
       },
       4, PackageFault::kContentMismatch, 3},
      // Whole words compared: a stored check that differs only in its high half, or only
      // in its top bit, is a mismatch too.
      {"a check wrong in its high 16 bits only",
       [](Stream& s) {
         AddChecks(s);
         SetEntryFieldOf(s, 2, 20, EntryOf(s.bytes, 2).check ^ 0xA5C30000u);
       },
       4, PackageFault::kContentMismatch, 2},
      {"a check wrong in its top bit only",
       [](Stream& s) {
         AddChecks(s);
         SetEntryFieldOf(s, 2, 20, EntryOf(s.bytes, 2).check ^ 0x80000000u);
       },
       4, PackageFault::kContentMismatch, 2},
      {"two wrong: the first in entry order is named",
       [](Stream& s) {
         AddChecks(s);
         SetEntryFieldOf(s, 3, 20, 7);
         SetEntryFieldOf(s, 1, 20, 7);
       },
       4, PackageFault::kContentMismatch, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Stream s = BuildStream(Files(), false);
    c.edit(s);
    const std::uint32_t starts[5] = {0, feed.cuts[0], feed.cuts[1], feed.cuts[2], feed.cuts[3]};
    package::ContentCheck check;
    ASSERT_EQ(check.Prepare(View(s.bytes), s.header.entryCount, starts, s.header.unpackedTotal),
              PackageFault::kNone);
    EXPECT_EQ(check.CheckedFiles(), c.checked);
    std::uint32_t first = 99;
    EXPECT_EQ(FeedAndVerify(s, feed, &first), c.expected);
    if (c.expected != PackageFault::kNone) {
      EXPECT_EQ(first, c.firstMismatch);
    }
  }
}

// Through the engine: a checked package whose files cross chunk edges (one crosses all of
// them) and include an empty one unpacks whole; the same package with one bit flipped in
// a file's bytes creates nothing at all.
TEST(ContentCheck, TheEngineUnpacksACheckedPackageAndRefusesItDamaged) {
  Stream s = BuildStream({{false, "dir\\", ""},
                          {true, "dir\\big", SomeBytes(60000, 4)},
                          {true, "dir\\empty", ""},
                          {true, "small", "tiny"}});
  AddChecks(s);
  const std::uint32_t total = s.header.unpackedTotal;
  const std::uint32_t sizes[5] = {1000, 15000, 15000, 15000, total - 46000};
  std::vector<std::uint8_t> p;
  ASSERT_TRUE(packer::CompressPackage(s.header, s.bytes, sizes, p));
  ScratchFolder scratch;
  ASSERT_TRUE(package::UnpackPackage(View(p), scratch.Target("good").c_str()));
  EXPECT_EQ(ReadFile(scratch.path() / "good" / "dir" / "big"), SomeBytes(60000, 4));
  EXPECT_EQ(ReadFile(scratch.path() / "good" / "dir" / "empty"), "");
  EXPECT_EQ(ReadFile(scratch.path() / "good" / "small"), "tiny");

  // Damaged content, and sound content under a stored check that differs from it in the
  // high half or the top bit only; "dir\\big" spans chunks 1 to 4.
  struct Damage {
    const char* label;
    std::uint32_t flipByte;  // 0: none
    std::uint32_t checkXor;
  } damages[] = {
      {"a flipped data bit", EntryOf(s.bytes, 1).dataOffset + 30000, 0},
      {"a check wrong in its high 16 bits", 0, 0xFFFF0000u},
      {"a check wrong in its top bit", 0, 0x80000000u},
  };
  int n = 0;
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.label);
    const std::string name = "bad" + std::to_string(n++);
    Stream damaged = s;
    if (d.flipByte != 0) damaged.bytes[d.flipByte] ^= 0x08;
    if (d.checkXor != 0) SetEntryFieldOf(damaged, 1, 20, EntryOf(s.bytes, 1).check ^ d.checkXor);
    ASSERT_TRUE(packer::CompressPackage(damaged.header, damaged.bytes, sizes, p));
    const platform::Result refused = package::UnpackPackage(View(p), scratch.Target(name).c_str());
    EXPECT_EQ(refused.code(), platform::kErrorCrc);
    EXPECT_FALSE(fs::exists(scratch.path() / name));
  }
}

}  // namespace
