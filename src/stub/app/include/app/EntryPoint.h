// Mode selection and the process exit code.
#pragma once

#include <cstdint>

namespace cmdline {
class CCmdLineParser;
}

namespace app {

class RunLog;

enum class Mode { Make, Unpack, Install, MakeWithoutOut };

// m wins over u; m without out runs nothing.
Mode SelectMode(const cmdline::CCmdLineParser& parser);

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitInvalidParameter = 87;
// ERROR_INSTALL_ALREADY_RUNNING: another install run kept the turn for a few seconds.
constexpr int kExitAnotherInstallRuns = 1618;

// The operations that carry out the three modes.
struct ModeRunners {
  bool (*make)(const cmdline::CCmdLineParser&, RunLog&);
  bool (*unpack)(const cmdline::CCmdLineParser&, RunLog&);
  int (*install)(const cmdline::CCmdLineParser&, RunLog&);  // the exit code
};

// RunMakeMode, RunUnpackMode and RunInstallMode.
const ModeRunners& DefaultModeRunners();

// Parses the part of `commandLine` behind the program path, runs one mode and returns
// the exit code: 0 when the mode succeeded, 1 when it failed, 87 for m without out, and
// install mode's own code otherwise. The run is logged to the file `log` names; without
// it, an install run keeps a log in the user's temporary folder only when it fails.
int RunEntryPoint(const char* commandLine, const ModeRunners& runners = DefaultModeRunners());

}  // namespace app
