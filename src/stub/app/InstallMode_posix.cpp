#include <cstdio>

#include "app/EntryPoint.h"
#include "app/Modes.h"

namespace app {

// Install mode starts a Windows installer program; on Linux only make and unpack exist.
int RunInstallMode(const cmdline::CCmdLineParser&) {
  std::fputs("Install mode runs on Windows only.\n", stderr);
  return kExitFailure;
}

}  // namespace app
