#include <cstdio>

#include "app/Modes.h"

namespace app {

// Install mode starts a Windows installer program; on Linux only make and unpack exist.
bool RunInstallMode(const cmdline::CCmdLineParser&) {
  std::fputs("Install mode runs on Windows only.\n", stderr);
  return false;
}

}  // namespace app
