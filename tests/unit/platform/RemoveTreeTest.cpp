#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/platform.h"
#include "test_support/ScratchFolder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

using test_support::ScratchFolder;

// The form in which the system takes a path of any length.
fs::path Long(const fs::path& path) {
#ifdef _WIN32
  return fs::path(L"\\\\?\\" + fs::absolute(path).wstring());
#else
  return path;
#endif
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(Long(path.parent_path()));
  std::ofstream(Long(path), std::ios::binary) << bytes;
}

void MakeReadOnly(const fs::path& path) {
  fs::permissions(Long(path),
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
}

TEST(RemoveTree, RemovesFoldersFilesAndReadOnlyFilesAndNothingBeside) {
  ScratchFolder scratch;
  const fs::path tree = scratch.path() / "tree";
  WriteFile(tree / "a.txt", "a");
  WriteFile(tree / "sub" / "deeper" / "b.bin", std::string(70000, 'b'));
  fs::create_directories(tree / "empty");
  WriteFile(tree / "sub" / "locked.txt", "read-only");
  MakeReadOnly(tree / "sub" / "locked.txt");
  WriteFile(scratch.path() / "tree-sibling.txt", "stays");

  EXPECT_TRUE(platform::RemoveTree((tree.string() + "\\").c_str())) << platform::GetLastErrorCode();
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(scratch.path() / "tree-sibling.txt"));
}

TEST(RemoveTree, RemovesASingleFile) {
  ScratchFolder scratch;
  WriteFile(scratch.path() / "one.txt", "1");
  WriteFile(scratch.path() / "two.txt", "2");
  EXPECT_TRUE(platform::RemoveTree((scratch.path() / "one.txt").string().c_str()));
  EXPECT_FALSE(fs::exists(scratch.path() / "one.txt"));
  EXPECT_TRUE(fs::exists(scratch.path() / "two.txt"));
}

TEST(RemoveTree, WorksBeyondTheShellPathLimit) {
  ScratchFolder scratch;
  fs::path deep = scratch.path() / "long";
  for (int i = 0; i < 12; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  ASSERT_GT(deep.string().size(), 700u);
  WriteFile(deep / "leaf.txt", "leaf");
  ASSERT_TRUE(fs::exists(Long(deep / "leaf.txt")));

  EXPECT_TRUE(platform::RemoveTree((scratch.path() / "long").string().c_str()));
  EXPECT_FALSE(fs::exists(scratch.path() / "long"));
}

TEST(RemoveTree, MissingPathFailsAndEmptyPathIsRefused) {
  ScratchFolder scratch;
  EXPECT_FALSE(platform::RemoveTree((scratch.path() / "absent").string().c_str()));
  EXPECT_FALSE(platform::RemoveTree(""));
  EXPECT_TRUE(fs::exists(scratch.path()));
}

#ifndef _WIN32
// A link inside the tree, at the top and below, is removed itself; what it points at
// stays whole. (Under Wine the same case runs in the system tests, with a link planted
// while an installer runs.)
TEST(RemoveTree, RemovesLinksWithoutEnteringThem) {
  ScratchFolder scratch;
  const fs::path outside = scratch.path() / "outside";
  WriteFile(outside / "keep.txt", "keep");
  WriteFile(outside / "inner" / "keep2.txt", "keep");
  const fs::path tree = scratch.path() / "tree";
  WriteFile(tree / "sub" / "file.txt", "x");
  fs::create_directory_symlink(outside, tree / "sub" / "folder-link");
  fs::create_symlink(outside / "keep.txt", tree / "file-link");
  fs::create_directory_symlink(outside, scratch.path() / "top-link");

  EXPECT_TRUE(platform::RemoveTree(tree.string().c_str()));
  EXPECT_TRUE(platform::RemoveTree((scratch.path() / "top-link").string().c_str()));
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_FALSE(fs::is_symlink(scratch.path() / "top-link"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep2.txt"));
}
#endif

}  // namespace
