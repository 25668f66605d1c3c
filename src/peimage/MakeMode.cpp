#include <string>

#include "app/Modes.h"
#include "cmdline/CmdLineParser.h"
#include "peimage/MakeInstaller.h"
#include "platform/platform.h"

bool RunMakeMode(const CCmdLineParser& parser) {
  const std::string* out = parser.FindOption("out");
  if (out == nullptr) return false;  // the entry point does not start make mode without it
  const std::string* in = parser.FindOption("in");
  const std::string stubPath = in != nullptr ? *in : platform::OwnExecutablePath();
  return MakeInstaller(parser, stubPath.c_str(), out->c_str());
}
