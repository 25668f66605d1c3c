#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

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

}  // namespace
