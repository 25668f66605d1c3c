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

// Loads `imagePath` and extracts its slots below `baseFolder` with ExtractSlot.
// True when the image loaded and every slot that it carries was extracted completely.
bool ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                      ExtractionReport& report);
