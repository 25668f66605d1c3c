#include "app/EntryPoint.h"

#include "app/Modes.h"
#include "app/ReportSystemError.h"
#include "app/RunLog.h"
#include "cmdline/CmdLineParser.h"
#include "platform/emergency.h"
#include "platform/guard.h"
#include "platform/platform.h"
#include "setupkit_version.h"

namespace app {

Mode SelectMode(const cmdline::CCmdLineParser& parser) {
  if (parser.FindOption("m") != nullptr) {
    return parser.FindOption("out") != nullptr ? Mode::Make : Mode::MakeWithoutOut;
  }
  if (parser.FindOption("u") != nullptr) return Mode::Unpack;
  return Mode::Install;
}

const ModeRunners& DefaultModeRunners() {
  static const ModeRunners runners{&RunMakeMode, &RunUnpackMode, &RunInstallMode};
  return runners;
}

namespace {

constexpr const char* kArchitecture = sizeof(void*) == 8 ? "x64" : "i686";

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Make:
    case Mode::MakeWithoutOut:
      return "make";
    case Mode::Unpack:
      return "unpack";
    case Mode::Install:
      break;
  }
  return "install";
}

int RunMode(Mode mode, const cmdline::CCmdLineParser& parser, const ModeRunners& runners,
            RunLog& log) {
  switch (mode) {
    case Mode::MakeWithoutOut:
      ReportSystemError(platform::kErrorInvalidParameter, "Make mode (no -out: option)");
      platform::SetLastErrorCode(platform::kErrorInvalidParameter);
      log.Line("make mode needs -out: nothing done");
      return kExitInvalidParameter;
    case Mode::Make:
      return runners.make(parser, log) ? kExitSuccess : kExitFailure;
    case Mode::Unpack:
      return runners.unpack(parser, log) ? kExitSuccess : kExitFailure;
    case Mode::Install:
      break;
  }
  return runners.install(parser, log);
}

int RunSelectedMode(const char* commandLine, const ModeRunners& runners) {
  cmdline::CCmdLineParser parser;
  // Only the text behind the program path holds options: a folder such as "x-u y"
  // in the path must not select a mode.
  if (commandLine != nullptr) parser.Parse(cmdline::SkipProgramPath(commandLine));
  const Mode mode = SelectMode(parser);

  RunLog log;
  const std::string* logPath = parser.FindOption("log");
  if (logPath != nullptr && !logPath->empty()) {
    static_cast<void>(log.Open(logPath->c_str()));
  } else if (mode == Mode::Install) {
    static_cast<void>(log.OpenInTemporaryFolder());
  }
  log.Line("setup stub %s (%s), %s mode", SETUPKIT_VERSION_STRING, kArchitecture, ModeName(mode));
  const int code = RunMode(mode, parser, runners, log);
  log.Line("exit code %d", code);
  // A run that went well, or that left the turn to another, keeps no log of its own.
  if (code == kExitSuccess || code == kExitAnotherInstallRuns) log.Discard();
  return code;
}

}  // namespace

int RunEntryPoint(const char* commandLine, const ModeRunners& runners) {
  // Whatever escapes a mode (where the build has exceptions) fails the run, after the
  // clean-up still registered for it.
  int code = kExitFailure;
  const bool completed = platform::GuardedCall(
      [&] {
        code = RunSelectedMode(commandLine, runners);
        return true;
      },
      false);
  if (completed) return code;
  platform::RunEmergencyCleanup();
  return kExitFailure;
}

}  // namespace app
