#include <cstdio>

#include "app/EntryPoint.h"
#include "app/Modes.h"
#include "app/RunLog.h"

namespace app {

// Install mode starts a Windows installer program; on Linux only make and unpack exist.
int RunInstallMode(const cmdline::CCmdLineParser&, RunLog& log) {
  std::fputs("Install mode runs on Windows only.\n", stderr);
  log.Line("install mode runs on Windows only");
  return kExitFailure;
}

}  // namespace app
