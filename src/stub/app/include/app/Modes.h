// The three operating modes. Each reads its own options through the parser and
// returns whether it succeeded; failures the user must see are shown by the mode.
#pragma once

namespace cmdline {
class CCmdLineParser;
}

namespace app {

class RunLog;

// Each notes its steps in the run's log (which may be closed: then nothing is written).
bool RunMakeMode(const cmdline::CCmdLineParser& parser, RunLog& log);    // app/MakeMode.cpp
bool RunUnpackMode(const cmdline::CCmdLineParser& parser, RunLog& log);  // app/UnpackMode.cpp
// Install mode has a third outcome, another run holding the turn, so it gives the exit code.
int RunInstallMode(const cmdline::CCmdLineParser& parser, RunLog& log);  // app/InstallMode.cpp

}  // namespace app
