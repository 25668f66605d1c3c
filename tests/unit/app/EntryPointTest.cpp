/*
 * Checks how a command line selects one of the program's modes and how that mode's result becomes
 * the exit code. SelectMode is tested directly on parsed options; RunEntryPoint is run with fake
 * modes in place of the real ones, so nothing is installed or written. The fakes report through
 * globals that outlive a single test, so a test that reads them has to reset them before its run.
 */
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "app/EntryPoint.h"
#include "app/RunLog.h"
#include "cmdline/CmdLineParser.h"
#include "platform/emergency.h"

namespace {

struct SelectCase {
  const char* commandLine;  // the text behind the program path
  app::Mode expected;
};

// Make wins over unpack in whatever order the two stand, and letter case does not matter. An
// "-out:" with an empty value still counts as given, whereas "-m" with no -out at all selects
// MakeWithoutOut, even beside "-u".
TEST(SelectMode, FollowsTheOptionsInPrecedence) {
  const SelectCase cases[] = {
      {"", app::Mode::Install},
      {"-st -out:C:\\x", app::Mode::Install},
      {"-u", app::Mode::Unpack},
      {"-U -out:D:\\Unpacked", app::Mode::Unpack},
      {"-u:yes", app::Mode::Unpack},
      {"-m -out:x.exe", app::Mode::Make},
      {"-m -u -out:x", app::Mode::Make},
      {"-u -M -out:x", app::Mode::Make},
      {"-M -OUT:x", app::Mode::Make},
      {"-m:ignored -out:", app::Mode::Make},
      {"-m", app::Mode::MakeWithoutOut},
      {"-m -u", app::Mode::MakeWithoutOut},
      {"-unknown -x:y", app::Mode::Install},
  };
  for (const SelectCase& c : cases) {
    cmdline::CCmdLineParser parser;
    parser.Parse(c.commandLine);
    EXPECT_EQ(app::SelectMode(parser), c.expected) << c.commandLine;
  }
}

// Fake modes that record which one ran and what it saw, and answer as told.
std::string gRan;
std::string gOut;
// Keeps its value from one test to the next, so tests set it before they run a fake that answers
// with it.
bool gResult = true;

// Appends to gRan instead of assigning, so that two modes run for one command line would show up
// as, say, "makeunpack". "<absent>" tells a missing -out from one with an empty value.
bool Record(const char* mode, const cmdline::CCmdLineParser& parser) {
  gRan += mode;
  const std::string* out = parser.FindOption("out");
  gOut = out != nullptr ? *out : "<absent>";
  return gResult;
}
bool FakeMake(const cmdline::CCmdLineParser& p, app::RunLog&) { return Record("make", p); }
bool FakeUnpack(const cmdline::CCmdLineParser& p, app::RunLog&) { return Record("unpack", p); }
// Install answers with an exit code of its own, unlike the other two modes, whose bool is mapped
// by RunEntryPoint.
int FakeInstall(const cmdline::CCmdLineParser& p, app::RunLog&) {
  return Record("install", p) ? app::kExitSuccess : app::kExitFailure;
}
const app::ModeRunners kFakes{&FakeMake, &FakeUnpack, &FakeInstall};

struct EntryCase {
  const char* commandLine;  // whole, program path included
  bool modeResult;
  // Empty when no mode may run, as for "-m" without -out: that gives 87 whatever modeResult says.
  const char* ran;
  int exitCode;
};

TEST(RunEntryPoint, RunsOneModeAndMapsItsResultToTheExitCode) {
  const EntryCase cases[] = {
      {"\"C:\\setup.exe\"", true, "install", 0},
      {"\"C:\\setup.exe\"", false, "install", 1},
      {"\"C:\\setup.exe\" -u -out:D:\\Unpacked", true, "unpack", 0},
      {"\"C:\\setup.exe\" -u", false, "unpack", 1},
      {"\"C:\\setup.exe\" -u -M -out:x", true, "make", 0},
      {"setup.exe -m -u -out:x", false, "make", 1},
      {"\"C:\\setup.exe\" -m", true, "", 87},
      {"setup.exe -M -u", true, "", 87},
      // Options inside the program's own path select nothing.
      {"\"C:\\x-u y\\setup.exe\"", true, "install", 0},
      {"\"C:\\x-m y\\setup.exe\"", true, "install", 0},
      {"C:\\x-m\\setup.exe", true, "install", 0},
      {"C:\\x-u\\setup.exe -st", true, "install", 0},
  };
  for (const EntryCase& c : cases) {
    // Needed for each case because Record appends; the previous case's mode would otherwise still
    // be in the text.
    gRan.clear();
    gResult = c.modeResult;
    EXPECT_EQ(app::RunEntryPoint(c.commandLine, kFakes), c.exitCode) << c.commandLine;
    EXPECT_EQ(gRan, c.ran) << c.commandLine;
  }
}

// The blank inside the quoted program path must not end it early, "-OUT" must be found as "out",
// and the value must arrive without its quotes but with its blank.
TEST(RunEntryPoint, TheModeReadsItsOwnOptionsThroughTheParser) {
  gRan.clear();
  gResult = true;
  EXPECT_EQ(app::RunEntryPoint("\"C:\\a b\\setup.exe\" -u -OUT:\"D:\\Un packed\"", kFakes), 0);
  EXPECT_EQ(gRan, "unpack");
  EXPECT_EQ(gOut, "D:\\Un packed");
}

TEST(RunEntryPoint, NullCommandLineRunsInstallMode) {
  gRan.clear();
  gResult = true;
  EXPECT_EQ(app::RunEntryPoint(nullptr, kFakes), 0);
  EXPECT_EQ(gRan, "install");
}

int BusyInstall(const cmdline::CCmdLineParser&, app::RunLog&) {
  return app::kExitAnotherInstallRuns;
}

// The install runner's number must come through unchanged, not be folded into success or failure.
// The second call shows that the busy runner has no effect when another mode is selected.
TEST(RunEntryPoint, InstallModeGivesItsOwnExitCode) {
  gResult = true;
  const app::ModeRunners busy{&FakeMake, &FakeUnpack, &BusyInstall};
  EXPECT_EQ(app::RunEntryPoint("setup.exe", busy), 1618);
  EXPECT_EQ(app::RunEntryPoint("setup.exe -u", busy), app::kExitSuccess);
}

#if !defined(_WIN32)
// The native build keeps exceptions: one escaping a mode ends the run as a failure after
// the clean-up registered for the run (once per process, so one case only).
std::string gCleaned;
// Appends, so a clean-up that ran twice would double the path and fail the comparison.
void RecordCleanup(const char* path) { gCleaned += path; }
int ThrowingInstall(const cmdline::CCmdLineParser&, app::RunLog&) { throw std::bad_alloc(); }

TEST(RunEntryPoint, AnEscapingAllocationFailureFailsTheRunAfterTheCleanup) {
  // Has to be alive during RunEntryPoint: the registered function and path are what the failing
  // run calls.
  const platform::EmergencyCleanupScope scope(&RecordCleanup, "C:\\Temp_1\\");
  const app::ModeRunners throwing{&FakeMake, &FakeUnpack, &ThrowingInstall};
  EXPECT_EQ(app::RunEntryPoint("setup.exe", throwing), app::kExitFailure);
  EXPECT_EQ(gCleaned, "C:\\Temp_1\\");
}
#endif

}  // namespace
