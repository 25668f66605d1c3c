// The three operating modes. Each reads its own options through the parser and
// returns whether it succeeded; failures the user must see are shown by the mode.
#pragma once

class CCmdLineParser;

namespace app {

bool RunMakeMode(const CCmdLineParser& parser);     // app/MakeMode.cpp
bool RunUnpackMode(const CCmdLineParser& parser);   // app/UnpackMode.cpp
bool RunInstallMode(const CCmdLineParser& parser);  // app/InstallMode.cpp

}  // namespace app
