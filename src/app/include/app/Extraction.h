// What unpack mode and the setupkit tool share: load an installer and extract its
// payload slots below a base folder.
#pragma once

#include <cstdint>
#include <string>

#include "app/Dispatch.h"

// Base-folder texts must stay below this many characters (the modes' buffers).
constexpr std::size_t kBaseFolderBuffer = 2048;

struct ExtractionReport {
  int loadError = 0;  // the image's ImageError when it could not be loaded
  DispatchResult dispatch;
};

class CCmdLineParser;

// The executable a mode reads: the value of `in`, else the running executable.
std::string ImagePathOption(const CCmdLineParser& parser);

// Copies a base-folder text into the mode's buffer; false when it does not fit, so that
// no mode ever extracts into, or removes, a cut path.
bool CopyBaseFolder(const std::string& text, char (&buffer)[kBaseFolderBuffer]);

// Whether a base folder named by `out` may be extracted into, and later cleaned up: it
// holds no wildcard, names no device in any component, and names a folder or nothing
// yet. An empty text is the current folder. Nothing is created or changed.
bool IsUsableOutFolder(const char* path);

// Loads `imagePath` and extracts its slots below `baseFolder` with ExtractSlot.
// True when the image loaded and every slot that it carries was extracted completely.
bool ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                      ExtractionReport& report);
