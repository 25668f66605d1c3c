#include "app/EntryPoint.h"

#include "app/Modes.h"
#include "app/ReportSystemError.h"
#include "cmdline/CmdLineParser.h"
#include "platform/emergency.h"
#include "platform/guard.h"
#include "platform/platform.h"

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

int RunSelectedMode(const char* commandLine, const ModeRunners& runners) {
  cmdline::CCmdLineParser parser;
  // Only the text behind the program path holds options: a folder such as "x-u y"
  // in the path must not select a mode.
  if (commandLine != nullptr) parser.Parse(cmdline::SkipProgramPath(commandLine));

  bool ok = false;
  switch (SelectMode(parser)) {
    case Mode::MakeWithoutOut:
      ReportSystemError(platform::kErrorInvalidParameter, "Make mode (no -out: option)");
      platform::SetLastErrorCode(platform::kErrorInvalidParameter);
      return kExitInvalidParameter;
    case Mode::Make:
      ok = runners.make(parser);
      break;
    case Mode::Unpack:
      ok = runners.unpack(parser);
      break;
    case Mode::Install:
      return runners.install(parser);
  }
  return ok ? kExitSuccess : kExitFailure;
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
