/*
 * Exercises the clean-up after an install run on real folders: what the run created must go, and
 * what was there before or came from elsewhere must stay. Most cases depend on the order of calls:
 * the survey sees which paths are missing, the run is then imitated by writing its files, and the
 * removal goes by what the survey saw. The last cases check the list of missing parent folders and
 * the text shown for a failed result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/FailureBox.h"
#include "app/RunFolders.h"
#include "test_support/ScratchFolder.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScratchFolder;

// The slot folders and installer files an install run leaves behind.
void FillAsARun(const std::string& base) {
  test_support::WriteFile(fs::path(base) / "install_data" / "ZuDarazov.exe", "x");
  // The file sits two folders deep, so the removal has to descend and cannot just delete an empty
  // slot folder.
  test_support::WriteFile(fs::path(base) / "cv3_data" / "a" / "b.dll", "y");
  test_support::WriteFile(fs::path(base) / "StartCorvida.ini", "[config]");
  test_support::WriteFile(fs::path(base) / "log.txt", "http://ping");
}

TEST(RunFolders, MissingParentsAreRemovedWithTheBaseFolder) {
  const ScratchFolder scratch;
  const std::string base = scratch.File("p1/p2/base") + "/";
  app::RunFolders folders;
  // Must come before the files are written: at this point p1, p2 and base are all missing, which
  // is what makes them the run's to remove.
  folders.Survey(base.c_str(), false);
  EXPECT_TRUE(folders.BaseFolderIsTheRuns());
  FillAsARun(base);
  EXPECT_TRUE(folders.RemoveWhatTheRunCreated());
  EXPECT_FALSE(fs::exists(scratch.path() / "p1"));
  EXPECT_TRUE(fs::exists(scratch.path()));
}

TEST(RunFolders, AParentThatGainedSomethingElseStaysWithThoseAroundIt) {
  const ScratchFolder scratch;
  const std::string base = scratch.File("p1/p2/base");
  app::RunFolders folders;
  folders.Survey(base.c_str(), false);
  FillAsARun(base);
  // Arrives after the survey. It keeps p2 from being empty, and p1 in turn still holds p2, so only
  // base may go.
  scratch.Write("p1/p2/other.txt", "someone else's");
  EXPECT_TRUE(folders.RemoveWhatTheRunCreated());
  EXPECT_FALSE(fs::exists(scratch.path() / "p1" / "p2" / "base"));
  EXPECT_EQ(test_support::ReadFile(scratch.path() / "p1" / "p2" / "other.txt"), "someone else's");
}

TEST(RunFolders, AnExistingBaseFolderLosesOnlyWhatWasNotThere) {
  const ScratchFolder scratch;
  const std::string base = scratch.File("mine");
  scratch.Write("mine/notes.txt", "mine");
  scratch.Write("mine/log.txt", "planted list");
  app::RunFolders folders;
  folders.Survey(base.c_str(), false);
  EXPECT_FALSE(folders.BaseFolderIsTheRuns());
  EXPECT_TRUE(folders.AnswerFileIsNew());
  // The run writes to this name too, but the file was there at the survey, so it has to survive
  // the removal.
  EXPECT_FALSE(folders.PingListIsNew());
  FillAsARun(base);
  EXPECT_TRUE(folders.RemoveWhatTheRunCreated());
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(base)) {
    left.push_back(entry.path().filename().string());
  }
  // Directory iteration has no guaranteed order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"log.txt", "notes.txt"}));
}

TEST(RunFolders, ACreatedTempFolderGoesOnlyWhenEmpty) {
  for (const bool leftSomething : {false, true}) {
    const ScratchFolder scratch;
    const std::string temp = scratch.File("temp") + "/";
    fs::create_directories(scratch.path() / "temp");
    const std::string base = scratch.File("temp/Temp_1");
    fs::create_directories(base);
    app::RunFolders folders;
    folders.NoteCreatedTempFolder(temp.c_str());
    // The base folder already exists here, yet it is expected to be removed: with true the survey
    // counts it as the run's own.
    folders.Survey(base.c_str(), true);
    FillAsARun(base);
    if (leftSomething) scratch.Write("temp/other.tmp", "another program's");
    EXPECT_TRUE(folders.RemoveWhatTheRunCreated());
    EXPECT_FALSE(fs::exists(base));
    EXPECT_EQ(fs::exists(scratch.path() / "temp"), leftSomething);
  }
}

TEST(RunFolders, NothingIsRemovedBeforeTheBaseFolderWasLookedAt) {
  const ScratchFolder scratch;
  FillAsARun(scratch.str());
  const fs::path current = fs::current_path();
  // Without a survey there is no base path. Should the removal fall back on relative names, it
  // would hit the current folder, so that is pointed at files whose loss the test notices.
  fs::current_path(scratch.path());
  EXPECT_TRUE(app::RunFolders().RemoveWhatTheRunCreated());
  // Restored before the scratch folder is cleaned up, since Windows does not delete a process's
  // current folder.
  fs::current_path(current);
  EXPECT_TRUE(fs::exists(scratch.path() / "cv3_data" / "a" / "b.dll"));
}

TEST(MissingParentFolders, ListsTheMissingOnesOutermostFirst) {
  const ScratchFolder scratch;
  fs::create_directories(scratch.path() / "a");
  const std::string root = scratch.str();
  // Folder a exists and base itself is not a parent, so only a/b and a/b/c are listed.
  EXPECT_EQ(app::MissingParentFolders((root + "/a/b/c/base/").c_str()),
            (std::vector<std::string>{root + "/a/b", root + "/a/b/c"}));
  EXPECT_TRUE(app::MissingParentFolders((root + "/a/base").c_str()).empty());
  EXPECT_TRUE(app::MissingParentFolders("base").empty());
}

TEST(FailureBox, FirstLineIsTheKnownTextThenACauseToActOn) {
  struct Case {
    platform::ErrorCode code;
    const char* cause;
  };
  const Case cases[] = {
      {8, "There is not enough memory."},
      {14, "There is not enough memory."},
      {206, "A path is too long for Windows."},
      {112, "The disk is full."},
      {39, "The disk is full."},
      {13, "The installer is damaged. Download it again."},
      {23, "The installer is damaged. Download it again."},
      {30, "The installer file could not be read."},
      {21, "The installer file could not be read."},
      {64, "The installer file could not be read."},
      {59, "The installer file could not be read."},
  };
  for (const Case& c : cases) {
    const std::string text = app::FailureBoxText(platform::Result::Failure(c.code, "step"));
    // A search from the end limited to position 0 can match only at the start, so this is a prefix
    // check.
    EXPECT_EQ(text.rfind("File access error :(\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.code << ": " << text;
  }
  // Any other code is named, with the system's text where it has one.
  const std::string other = app::FailureBoxText(platform::Result::Failure(5, "step"));
  EXPECT_EQ(other.rfind("File access error :(\nError 5", 0), 0u) << other;
}

}  // namespace
