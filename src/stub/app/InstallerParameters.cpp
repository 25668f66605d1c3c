#include "app/InstallerParameters.h"

#include <cstring>

#include "cmdline/CmdLineParser.h"

namespace app {

namespace {

// Blanks alone are no parameters: a system that ends the command line of a program
// started without arguments with a blank (as some do behind the quoted path) must not
// hand the installer a different text from one that does not.
std::string WithoutBlankOnly(std::string parameters) {
  if (parameters.find_first_not_of(" \t") == std::string::npos) parameters.clear();
  return parameters;
}

}  // namespace

std::string RemoveOwnPath(const std::string& commandLine, const std::string& ownPath) {
  if (ownPath.empty()) return commandLine;
  const char* text = commandLine.c_str();
  for (const char* p = text; *p != '\0'; p = cmdline::NextChar(p)) {
    if (std::strncmp(p, ownPath.c_str(), ownPath.size()) != 0) continue;
    const std::size_t k = static_cast<std::size_t>(p - text);
    std::string result = commandLine;
    if (k == 0) {
      // Unquoted at the very start: the path and the blank that separates it.
      std::size_t length = ownPath.size();
      if (length < result.size() && result[length] == ' ') ++length;
      result.erase(0, length);
    } else {
      // The opening quote, the path and the closing quote.
      result.erase(k - 1, ownPath.size() + 2);
    }
    return WithoutBlankOnly(result);
  }
  return commandLine;
}

}  // namespace app
