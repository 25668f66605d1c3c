#pragma once

#include <string>

namespace app {

// The installer's parameters: the stub's command line without the stub's own path.
// A quoted path loses its quotes with it; an unquoted path at the very start loses
// the blank behind it. The path matches byte for byte, case-sensitive, starting only
// at a character boundary; when it does not occur, the text stays as it is.
std::string RemoveOwnPath(const std::string& commandLine, const std::string& ownPath);

}  // namespace app
