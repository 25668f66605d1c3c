// Make mode: reads which package files go into which payload section, makes the installer
// and shows what failed.
#include <string>
#include <vector>

#include "app/ErrorBox.h"
#include "app/Modes.h"
#include "app/ReportSystemError.h"
#include "app/RunLog.h"
#include "cmdline/CmdLineParser.h"
#include "payload/Make.h"
#include "payload/Slots.h"
#include "platform/platform.h"

namespace app {

bool RunMakeMode(const cmdline::CCmdLineParser& parser, RunLog& log) {
  const std::string* out = parser.FindOption("out");
  if (out == nullptr) return false;  // the entry point does not start make mode without it
  const std::string* in = parser.FindOption("in");
  const std::string stubPath = in != nullptr ? *in : platform::OwnExecutablePath();

  // In table order, whatever the order of the options; each file is open until the
  // installer is written, and read from a piece at a time meanwhile.
  payload::PayloadFiles files;
  std::vector<const char*> paths;
  payload::MakeFailure where;
  platform::Result made = platform::Success();
  for (const payload::PayloadSlot& slot : payload::kPayloadSlots) {
    const std::string* path = parser.FindOption(slot.sectionName);
    if (path == nullptr) continue;
    paths.push_back(path->c_str());
    made = files.Add(slot.sectionName, path->c_str());
    if (!made) {
      where = {payload::MakeFailure::Stage::kPayloadFile, paths.size() - 1};
      break;
    }
  }
  log.Line("stub: %s", stubPath.c_str());
  for (const char* path : paths) log.Line("payload file: %s", path);
  if (made) made = payload::MakeInstaller(stubPath.c_str(), out->c_str(), files.payloads(), &where);
  if (made) {
    log.Line("installer written: %s", out->c_str());
    return true;
  }
  log.Line("make failed: %s", FailureText(made).c_str());
  const unsigned row = payload::MakeFailureRow(made, where);
  if (row != 0) {
    app::ShowImageError(row);
  } else {
    ReportSystemError(made.code(), payload::MakeFailureOperation(made, paths[where.file]).c_str());
  }
  // Whoever runs make from a script reads standard output, never the box: an output that
  // could not be written (the stub itself, a folder that does not exist) is told there too.
  if (where.stage == payload::MakeFailure::Stage::kOutput) {
    const std::string operation =
        std::string(made.what() != nullptr ? made.what() : "Writing the installer") + " \"" + *out +
        "\"";
    ReportSystemError(made.code(), operation.c_str());
  }
  return false;
}

}  // namespace app
