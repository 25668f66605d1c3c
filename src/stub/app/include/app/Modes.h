// The three operating modes. Each reads its own options through the parser and
// returns whether it succeeded; failures the user must see are shown by the mode.
#pragma once

namespace cmdline {
class CCmdLineParser;
}

namespace app {

bool RunMakeMode(const cmdline::CCmdLineParser& parser);     // app/MakeMode.cpp
bool RunUnpackMode(const cmdline::CCmdLineParser& parser);   // app/UnpackMode.cpp
// Install mode has a third outcome, another run holding the turn, so it gives the exit code.
int RunInstallMode(const cmdline::CCmdLineParser& parser);  // app/InstallMode.cpp

}  // namespace app
