#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "platform/safe_files.h"
#include "test_support/ScratchFolder.h"

namespace fs = std::filesystem;

namespace {

using test_support::ScratchFolder;

// Creates `relative` (folders end with a separator) below the scratch folder, which is the
// trusted prefix, and writes `bytes` into a file.
bool Create(const ScratchFolder& scratch, const std::string& relative, const std::string& bytes) {
  const std::string trusted = scratch.str() + "\\";
  const std::string path = trusted + relative;
  if (relative.back() == '\\') return platform::CreateFoldersBeneath(path.c_str(), trusted.size());
  platform::File file;
  if (!platform::CreateNewFileBeneath(file, path.c_str(), trusted.size())) return false;
  std::uint32_t done = 0;
  return file.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done) &&
         done == bytes.size();
}

TEST(CreateBeneath, FoldersAndFilesAreMadeBelowTheTrustedFolder) {
  const ScratchFolder scratch;
  ASSERT_TRUE(Create(scratch, "a\\b\\c\\", ""));
  ASSERT_TRUE(Create(scratch, "a\\b\\c\\file.bin", "new"));
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "a" / "b" / "c" / "file.bin"), "new");
  // Existing folders on the way are fine.
  EXPECT_TRUE(Create(scratch, "a\\b\\", ""));
}

TEST(CreateBeneath, AnExistingFileIsReplacedAndNothingElseIsLeft) {
  const ScratchFolder scratch;
  scratch.Write("d/file.bin", "an old and longer content");
  ASSERT_TRUE(Create(scratch, "d\\file.bin", "new"));
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "d" / "file.bin"), "new");
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(scratch.path() / "d")) {
    EXPECT_EQ(entry.path().filename(), "file.bin");
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(CreateBeneath, WhatIsInTheWayRefuses) {
  const ScratchFolder scratch;
  scratch.Write("plain.txt", "x");
  fs::create_directories(scratch.path() / "folder");
  const char* const refused[] = {
      "folder",            // a folder where the file goes
      "plain.txt\\x.bin",  // a file where a folder is walked
      "plain.txt\\sub\\",  // a file where a folder is made
      "..\\escape.bin",    // out of the trusted folder
      "a\\..\\..\\e.bin",
  };
  for (const char* relative : refused) {
    EXPECT_FALSE(Create(scratch, relative, "x")) << relative;
  }
  EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "escape.bin"));
  EXPECT_FALSE(fs::exists(scratch.path().parent_path() / "e.bin"));
  EXPECT_TRUE(fs::is_directory(scratch.path() / "folder"));
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "plain.txt"), "x");
}

TEST(CreateBeneath, ALinkOnTheWayIsNeverFollowed) {
  const ScratchFolder scratch;
  fs::create_directories(scratch.path() / "outside");
  fs::create_directories(scratch.path() / "tree");
  std::error_code made;
  fs::create_directory_symlink(scratch.path() / "outside", scratch.path() / "tree" / "link", made);
  if (made) GTEST_SKIP() << "no symbolic links here: " << made.message();
  scratch.Write("outside/target.txt", "keep");
  fs::create_symlink(scratch.path() / "outside" / "target.txt",
                     scratch.path() / "tree" / "file.txt", made);
  EXPECT_FALSE(Create(scratch, "tree\\link\\x.bin", "x"));
  EXPECT_FALSE(Create(scratch, "tree\\link\\sub\\", ""));
  // A link where a file goes is replaced or refused, never written through.
  static_cast<void>(Create(scratch, "tree\\file.txt", "x"));
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "outside" / "target.txt"), "keep");
  std::size_t outside = 0;
  for (const auto& entry : fs::directory_iterator(scratch.path() / "outside")) {
    static_cast<void>(entry);
    ++outside;
  }
  EXPECT_EQ(outside, 1u);
}

// Writes `bytes` into the new file `relative` below `trusted` through `walk`.
bool CreateWith(platform::FolderWalk& walk, const std::string& trusted, const std::string& relative,
                const std::string& bytes) {
  const std::string path = trusted + relative;
  if (relative.back() == '\\') {
    return platform::CreateFoldersBeneath(path.c_str(), trusted.size(), walk);
  }
  platform::File file;
  if (!platform::CreateNewFileBeneath(file, path.c_str(), trusted.size(), walk)) return false;
  std::uint32_t done = 0;
  return file.Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), done) &&
         done == bytes.size();
}

std::size_t CountEntries(const fs::path& folder) {
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    static_cast<void>(entry);
    ++entries;
  }
  return entries;
}

TEST(CreateBeneath, AWalkKeepsItsFoldersAndStillRefusesWhatIsPlantedBetweenFiles) {
  enum class Plant { kFolderLink, kFileLink, kFile };
  struct Case {
    const char* label;
    Plant plant;
    const char* at;        // below the tree, planted after the walk made a\one.bin
    const char* relative;  // then created through the same walk
  };
  const Case cases[] = {
      // A folder the walk never opened, swapped for a link.
      {"swapped folder", Plant::kFolderLink, "b", "b\\two.bin"},
      {"swapped folder, folders made", Plant::kFolderLink, "b", "b\\deep\\"},
      // A new link below a folder the walk holds open.
      {"link below a held folder", Plant::kFolderLink, "a/sub", "a\\sub\\two.bin"},
      {"link below a held folder, folders made", Plant::kFolderLink, "a/sub", "a\\sub\\deep\\"},
      // A link where the next file of the held folder goes.
      {"link at the next file", Plant::kFileLink, "a/two.bin", "a\\two.bin"},
      {"file where a folder goes", Plant::kFile, "b", "b\\two.bin"},
      {"file below a held folder", Plant::kFile, "a/sub", "a\\sub\\two.bin"},
  };
  bool linksMade = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScratchFolder scratch;
    scratch.Write("outside/target.txt", "keep");
    fs::create_directories(scratch.path() / "tree" / "b");
    fs::create_directories(scratch.path() / "tree" / "a");
    const std::string trusted = scratch.str() + "\\tree\\";
    platform::FolderWalk walk;
    ASSERT_TRUE(CreateWith(walk, trusted, "a\\one.bin", "one"));
    const fs::path at = scratch.path() / "tree" / c.at;
    fs::remove_all(at);
    std::error_code made;
    if (c.plant == Plant::kFolderLink) {
      fs::create_directory_symlink(scratch.path() / "outside", at, made);
    } else if (c.plant == Plant::kFileLink) {
      fs::create_symlink(scratch.path() / "outside" / "target.txt", at, made);
    } else {
      scratch.Write("tree/" + std::string(c.at), "plain");
    }
    if (made) {
      linksMade = false;
      continue;
    }
    const bool created = CreateWith(walk, trusted, c.relative, "x");
    // A link where a file goes may be replaced; anything else in the way refuses.
    if (c.plant != Plant::kFileLink) {
      EXPECT_FALSE(created);
    }
    EXPECT_EQ(test_support::ReadFile(scratch.path() / "outside" / "target.txt"), "keep");
    EXPECT_EQ(CountEntries(scratch.path() / "outside"), 1u);
    if (c.plant == Plant::kFile) {
      EXPECT_EQ(test_support::ReadFile(scratch.path() / "tree" / c.at), "plain");
    }
    // The walk goes on from the folders it holds.
    ASSERT_TRUE(CreateWith(walk, trusted, "a\\three.bin", "three"));
    EXPECT_EQ(test_support::ReadFile(scratch.path() / "tree" / "a" / "three.bin"), "three");
    EXPECT_EQ(test_support::ReadFile(scratch.path() / "tree" / "a" / "one.bin"), "one");
  }
  if (!linksMade) GTEST_SKIP() << "no symbolic links here: the link cases were not run";
}

TEST(CreateBeneath, AWalkReusedAcrossFoldersAndPrefixesWritesWhereEachPathSays) {
  const ScratchFolder scratch;
  fs::create_directories(scratch.path() / "one");
  fs::create_directories(scratch.path() / "two");
  const std::string one = scratch.str() + "\\one\\";
  const std::string two = scratch.str() + "\\two\\";
  platform::FolderWalk walk;
  struct Step {
    const std::string* trusted;
    const char* relative;
    const char* bytes;
  };
  const Step steps[] = {
      {&one, "a\\b\\", ""},        {&one, "a\\b\\f.bin", "ab"},    {&one, "a\\c\\", ""},
      {&one, "a\\c\\f.bin", "ac"}, {&one, "a\\b\\g.bin", "ab2"},   {&one, "a\\f.bin", "a"},
      {&two, "a\\b\\", ""},        {&two, "a\\b\\f.bin", "two"},   {&one, "x\\b\\", ""},
      {&one, "x\\b\\f.bin", "xb"}, {&one, "a\\\\b\\h.bin", "ab3"},  // an empty component is skipped
  };
  for (const Step& step : steps) {
    EXPECT_TRUE(CreateWith(walk, *step.trusted, step.relative, step.bytes)) << step.relative;
  }
  const struct {
    const char* path;
    const char* bytes;
  } expected[] = {
      {"one/a/b/f.bin", "ab"},  {"one/a/c/f.bin", "ac"},  {"one/a/b/g.bin", "ab2"},
      {"one/a/f.bin", "a"},     {"two/a/b/f.bin", "two"}, {"one/x/b/f.bin", "xb"},
      {"one/a/b/h.bin", "ab3"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(test_support::ReadFile(scratch.path() / e.path), e.bytes) << e.path;
  }
  // Forgotten, the walk starts again from the prefix.
  walk.Forget();
  EXPECT_TRUE(CreateWith(walk, two, "a\\b\\g.bin", "two again"));
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "two" / "a" / "b" / "g.bin"), "two again");
}

// What the last walk created, as the folders its reported span closes: only the folders it
// made, never one that was there, and those made before a failure too (they are removed
// again when the unpacking fails).
TEST(CreateBeneath, AWalkReportsTheFoldersItCreated) {
  struct Case {
    const char* existing;  // folders there before, below the scratch folder
    const char* relative;  // the folders then created
    bool succeeds;
    std::vector<std::string> created;
  };
  const Case cases[] = {
      {nullptr, "a\\b\\", true, {"a\\", "a\\b\\"}},
      {"a", "a\\b\\c\\", true, {"a\\b\\", "a\\b\\c\\"}},
      {"a/b", "a\\b\\", true, {}},
      {nullptr, "n\\..\\x\\", false, {"n\\"}},  // refused after n was made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    const ScratchFolder scratch;
    if (c.existing != nullptr) fs::create_directories(scratch.path() / c.existing);
    const std::string trusted = scratch.str() + "\\";
    const std::string path = trusted + c.relative;
    platform::FolderWalk walk;
    EXPECT_EQ(platform::CreateFoldersBeneath(path.c_str(), trusted.size(), walk), c.succeeds);
    const platform::FolderWalk::Created made = walk.LastCreated();
    std::vector<std::string> created;
    for (std::size_t i = made.from; i < made.end; ++i) {
      if (path[i] == '\\') created.push_back(path.substr(trusted.size(), i + 1 - trusted.size()));
    }
    EXPECT_EQ(created, c.created);
  }
}

// Folders held by one walk serve the files of another: each file lands in the folder the
// held handle is, even when its path now names a link, and what is planted at a file's
// place is treated as by a walk. Holding is refused for a folder the walk did not reach
// and once the set is sealed.
TEST(CreateBeneath, HeldFoldersServeOtherWalksAndNeverPassThroughALink) {
  const ScratchFolder scratch;
  scratch.Write("outside/target.txt", "keep");
  fs::create_directories(scratch.path() / "tree");
  const std::string trusted = scratch.str() + "\\tree\\";
  platform::FolderWalk maker;
  platform::HeldFolders held;
  for (const char* folder : {"a\\", "a\\sub\\", "b\\"}) {
    ASSERT_TRUE(CreateWith(maker, trusted, folder, ""));
    EXPECT_TRUE(held.Hold((trusted + folder).c_str(), trusted.size(), maker)) << folder;
  }
  EXPECT_FALSE(held.Hold((trusted + "a\\").c_str(), trusted.size(), maker));  // walk is at b
  const std::string other = scratch.str() + "\\";
  EXPECT_FALSE(held.Hold((other + "tree\\b\\").c_str(), other.size(), maker));
  held.Seal();
  EXPECT_FALSE(held.Hold((trusted + "b\\").c_str(), trusted.size(), maker));
  maker.Forget();

  // a is moved away and a link to the outside put in its place; b gets a link where a
  // file goes.
  fs::rename(scratch.path() / "tree" / "a", scratch.path() / "tree" / "moved");
  std::error_code made;
  fs::create_directory_symlink(scratch.path() / "outside", scratch.path() / "tree" / "a", made);
  if (made) {
    fs::rename(scratch.path() / "tree" / "moved", scratch.path() / "tree" / "a");  // no links
  } else {
    fs::create_symlink(scratch.path() / "outside" / "target.txt",
                       scratch.path() / "tree" / "b" / "link.bin", made);
  }
  const fs::path home = scratch.path() / "tree" / (made ? "a" : "moved");
  platform::FolderWalk walk;
  walk.Share(&held);
  EXPECT_TRUE(CreateWith(walk, trusted, "a\\one.bin", "one"));
  EXPECT_TRUE(CreateWith(walk, trusted, "a\\sub\\two.bin", "two"));
  EXPECT_TRUE(CreateWith(walk, trusted, "b\\three.bin", "three"));
  // A link where a file goes may be replaced, never written through.
  static_cast<void>(CreateWith(walk, trusted, "b\\link.bin", "x"));
  EXPECT_EQ(test_support::ReadFile(home / "one.bin"), "one");
  EXPECT_EQ(test_support::ReadFile(home / "sub" / "two.bin"), "two");
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "tree" / "b" / "three.bin"), "three");
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "outside" / "target.txt"), "keep");
  EXPECT_EQ(CountEntries(scratch.path() / "outside"), 1u);
  // A folder not held is walked to, and refused through the link as ever.
  fs::create_directories(scratch.path() / "tree" / "c");
  EXPECT_TRUE(CreateWith(walk, trusted, "c\\four.bin", "four"));
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "tree" / "c" / "four.bin"), "four");
  held.Forget();
  if (!made) {
    EXPECT_FALSE(CreateWith(walk, trusted, "a\\five.bin", "five"));
  }
  EXPECT_EQ(CountEntries(scratch.path() / "outside"), 1u);
  if (made) GTEST_SKIP() << "no symbolic links here: the link cases were not run";
}

}  // namespace
