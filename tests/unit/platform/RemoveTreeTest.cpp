/*
 * Exercises platform::RemoveTree on real folders: what it deletes, what it leaves alone and which
 * error it reports when something cannot go. The tests build their trees below a scratch folder,
 * pass the path as narrow text and then look at the disk. For the failure cases a Blocker holds a
 * file in place, and it has to let go before the leftovers can be cleaned up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_support/ScratchFolder.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

using test_support::ScratchFolder;

// The form in which the system takes a path of any length.
fs::path Long(const fs::path& path) {
#ifdef _WIN32
  // The prefix also switches off the resolving of relative paths, so the path is made absolute
  // first.
  return fs::path(L"\\\\?\\" + fs::absolute(path).wstring());
#else
  return path;
#endif
}

// Creates missing parent folders, so callers can name a file at any depth. The stream is a
// temporary and is closed on return, so it does not itself hold the file open during a removal.
void WriteFile(const fs::path& path, const std::string& bytes) {
  fs::create_directories(Long(path.parent_path()));
  std::ofstream(Long(path), std::ios::binary) << bytes;
}

// On Windows this sets the read-only attribute, which makes a plain delete fail. On POSIX the
// folder's permissions decide about deletion, not the file's.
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
  // Shares the tree's name as a prefix, so a removal that matched by leading text would take it
  // too.
  WriteFile(scratch.path() / "tree-sibling.txt", "stays");

  // The trailing backslash is passed on POSIX as well, where the system would take it for part of
  // the name.
  EXPECT_TRUE(platform::RemoveTree((tree.string() + "\\").c_str())) << platform::GetLastErrorCode();
  EXPECT_FALSE(fs::exists(tree));
  EXPECT_TRUE(fs::exists(scratch.path() / "tree-sibling.txt"));
}

// Writes `file` and keeps it from being removed while the blocker lives: on Windows a
// handle without delete sharing, on POSIX a folder without write permission, or for root,
// whom permissions do not stop, an immutable file.
class Blocker {
 public:
  // The file is written before the hold is taken, since a folder without write permission accepts
  // no new entries. The hold can fail, so callers check active() before relying on it.
  explicit Blocker(const fs::path& file) : file_(file) {
    WriteFile(file, "held");
#ifdef _WIN32
    handle_ = ::CreateFileW(Long(file).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, 0, nullptr);
    active_ = handle_ != INVALID_HANDLE_VALUE;
#else
    if (::geteuid() != 0) {
      active_ = ::chmod(file.parent_path().c_str(), 0555) == 0;
      return;
    }
    SetImmutable(true);
#endif
  }
  // Undoes only a hold that was really taken, by the same choice between root and other users as
  // in the constructor.
  ~Blocker() {
#ifdef _WIN32
    if (active_) ::CloseHandle(handle_);
#else
    if (!active_) return;
    if (::geteuid() != 0) {
      ::chmod(file_.parent_path().c_str(), 0755);
    } else {
      SetImmutable(false);
    }
#endif
  }
  // A copy would release the same hold a second time.
  Blocker(const Blocker&) = delete;
  Blocker& operator=(const Blocker&) = delete;

  bool active() const { return active_; }
  // What the removal reports for the file.
  static platform::ErrorCode Code() {
#ifdef _WIN32
    return platform::kErrorSharingViolation;
#else
    // Unlinking fails with EACCES in a folder without write permission and with EPERM on an
    // immutable file; the test expects this one code for both.
    return platform::kErrorAccessDenied;
#endif
  }

 private:
#ifndef _WIN32
  // Reads the flags first and changes only the immutable bit, so the file's other flags survive.
  // The file is opened read-only because an immutable file cannot be opened for writing, which
  // matters when the bit is cleared again. active_ turns true only if the bit was set
  // successfully; on a file system without these flags it stays false and the test is skipped.
  void SetImmutable(bool on) {
    const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
      active_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
    }
    if (fd >= 0) ::close(fd);
  }
#endif

  fs::path file_;
  bool active_ = false;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#endif
};

// The removal goes on past what it cannot remove, takes the rest, and reports the first
// failure it met: the entries at the top are met in the order the folder lists them.
TEST(RemoveTree, GoesOnPastFailuresAndReportsTheFirst) {
  enum Obstacle { kHeldFile, kOtherHeldFile, kTooDeep };
  struct Case {
    const char* what;
    // kTooDeep has to come last in a list, because the Windows skip below looks only at back().
    std::vector<Obstacle> obstacles;
  };
  const Case cases[] = {{"a file that cannot be removed", {kHeldFile}},
                        {"a folder deeper than the removal goes", {kTooDeep}},
                        {"both", {kHeldFile, kTooDeep}},
                        {"two files that cannot be removed", {kHeldFile, kOtherHeldFile}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
#ifdef _WIN32
    // Wine takes minutes over a thousand nested folders: the depth limit is tried on
    // POSIX only.
    if (c.obstacles.back() == kTooDeep) continue;
#endif
    ScratchFolder scratch;
    const fs::path tree = scratch.path() / "tree";
    WriteFile(tree / "plain" / "gone.txt", "x");
    WriteFile(tree / "gone.txt", "x");
    std::map<std::string, platform::ErrorCode> failing;  // top entry -> its failure
    // Declared after scratch, so an early return from the test releases the holds before the
    // scratch folder is destroyed.
    std::vector<std::unique_ptr<Blocker>> blockers;
    std::vector<fs::path> held;
    for (Obstacle obstacle : c.obstacles) {
      if (obstacle == kHeldFile || obstacle == kOtherHeldFile) {
        const char* top = obstacle == kHeldFile ? "held" : "held-too";
        // Each held file gets a folder of its own, because the POSIX hold blocks removal of
        // everything directly in that folder.
        held.push_back(tree / top / "file.txt");
        blockers.push_back(std::make_unique<Blocker>(held.back()));
        if (!blockers.back()->active()) GTEST_SKIP() << "no way to hold a file here";
        failing[top] = Blocker::Code();
      } else {
        fs::path deep = tree / "deep";
        fs::create_directory(Long(deep));
        // create_directory makes one level at a time, so deep grows by one "d" per pass. At two
        // characters a level, 1030 levels add 2060, which leaves room under Linux's 4096-byte path
        // limit.
        for (int i = 0; i < 1030; ++i) fs::create_directory(Long(deep /= "d"));
        failing["deep"] = platform::kErrorFilenameExcedRange;
      }
    }
    // The listing order is not fixed, so the expected code is found by walking the same folder
    // before the removal. If "deep" is listed before "held", the excess depth is expected;
    // otherwise the held file's code is.
    platform::ErrorCode expected = platform::kErrorSuccess;
    for (const fs::directory_entry& entry : fs::directory_iterator(tree)) {
      const auto it = failing.find(entry.path().filename().string());
      if (it != failing.end() && expected == platform::kErrorSuccess) expected = it->second;
    }
    // Makes sure an obstacle was really listed; otherwise the test would go on to expect success.
    ASSERT_NE(expected, platform::kErrorSuccess);

    const platform::Result removed = platform::RemoveTree(tree.string().c_str());
    EXPECT_EQ(removed.code(), expected);
    // The last error must still be the first failure, although the removal went on to other
    // entries after it.
    EXPECT_EQ(platform::GetLastErrorCode(), expected);
    EXPECT_FALSE(fs::exists(tree / "plain"));
    EXPECT_FALSE(fs::exists(tree / "gone.txt"));
    for (const fs::path& file : held) EXPECT_TRUE(fs::exists(file)) << file;
    // The holds end first, or remove_all would fail on the held files. The error_code overload
    // keeps a failed cleanup from throwing.
    blockers.clear();
    std::error_code ignored;
    fs::remove_all(Long(tree), ignored);
  }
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
  // Each pass adds a separator and 60 letters, so twelve passes add 732 characters, enough for the
  // check below whatever the scratch path's length.
  for (int i = 0; i < 12; ++i) deep /= std::string(60, static_cast<char>('a' + i));
  ASSERT_GT(deep.string().size(), 700u);
  WriteFile(deep / "leaf.txt", "leaf");
  // WriteFile does not report a failed open, so the leaf is checked before its removal can prove
  // anything.
  ASSERT_TRUE(fs::exists(Long(deep / "leaf.txt")));

  EXPECT_TRUE(platform::RemoveTree((scratch.path() / "long").string().c_str()));
  EXPECT_FALSE(fs::exists(scratch.path() / "long"));
}

TEST(RemoveTree, MissingPathFailsAndEmptyPathIsRefused) {
  ScratchFolder scratch;
  EXPECT_FALSE(platform::RemoveTree((scratch.path() / "absent").string().c_str()));
  EXPECT_FALSE(platform::RemoveTree(""));
  // Neither refused call may have touched the folder around it.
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
  // Given to RemoveTree as the path itself, unlike the two links met inside the tree.
  fs::create_directory_symlink(outside, scratch.path() / "top-link");

  EXPECT_TRUE(platform::RemoveTree(tree.string().c_str()));
  EXPECT_TRUE(platform::RemoveTree((scratch.path() / "top-link").string().c_str()));
  EXPECT_FALSE(fs::exists(tree));
  // is_symlink looks at the link itself; exists would follow it and also be false for a leftover
  // link whose target was gone.
  EXPECT_FALSE(fs::is_symlink(scratch.path() / "top-link"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "inner" / "keep2.txt"));
}
#endif

}  // namespace
