// The options the install and unpack modes share: which executable to read and the base
// folder named by `out`.
#pragma once

#include <cstddef>
#include <string>

#include "platform/paths.h"
#include "platform/result.h"

namespace cmdline {
class CCmdLineParser;
}

namespace app {

// Base-folder texts must stay below this many characters (the modes' buffers).
constexpr std::size_t kBaseFolderBuffer = platform::kPathBuffer;

// The executable a mode reads: the value of `in`, else the running executable.
std::string ImagePathOption(const cmdline::CCmdLineParser& parser);

// Copies a base-folder text into the mode's buffer; false when it does not fit, so that
// no mode ever extracts into, or removes, a cut path.
bool CopyBaseFolder(const std::string& text, char (&buffer)[kBaseFolderBuffer]);

// Whether a base folder named by `out` may be extracted into, and later cleaned up: it
// holds no wildcard, names no device in any component, and names a folder or nothing
// yet. An empty text is the current folder. Nothing is created or changed.
bool IsUsableOutFolder(const char* path);

// Why a base folder text was refused, for the failure box: too long for the system, or no
// name of a folder.
platform::Result OutFolderRefusal(const std::string& out);

}  // namespace app
