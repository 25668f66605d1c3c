#include <cstring>
#include <string>

#include "app/Extraction.h"
#include "app/Modes.h"
#include "cmdline/CmdLineParser.h"
#include "peimage/PeImage.h"
#include "platform/paths.h"
#include "platform/platform.h"

bool ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                      ExtractionReport& report) {
  report = ExtractionReport{};
  PeImage image;
  const auto loaded = image.Load(imagePath);
  if (loaded != ImageError::Ok) {
    report.loadError = static_cast<int>(loaded);
    return false;
  }
  report.dispatch = sequential ? DispatchSlotsSequential(image, baseFolder, &ExtractSlot)
                               : DispatchSlotsThreaded(image, baseFolder, &ExtractSlot);
  return !report.dispatch.AnyFailed();
}

bool RunUnpackMode(const CCmdLineParser& parser) {
  const std::string* in = parser.FindOption("in");
  const std::string* out = parser.FindOption("out");
  const std::string imagePath = in != nullptr ? *in : platform::OwnExecutablePath();

  char baseFolder[kBaseFolderBuffer] = {};
  if (out != nullptr) {
    if (out->size() >= sizeof(baseFolder)) {
      ShowImageError(1);  // never extract into a cut path
      return false;
    }
    std::memcpy(baseFolder, out->c_str(), out->size());
  } else {
    // Beside the running executable, even when `in` names another one.
    const std::string own = platform::OwnExecutablePath();
    if (own.empty() || own.size() >= sizeof(baseFolder)) {
      ShowImageError(1);
      return false;
    }
    std::memcpy(baseFolder, own.c_str(), own.size());
    platform::RemoveFileSpec(baseFolder);
  }

  ExtractionReport report;
  const bool sequential = parser.FindOption("st") != nullptr;
  if (!ExtractInstaller(imagePath.c_str(), baseFolder, sequential, report)) {
    ShowImageError(1);
    return false;
  }
  return true;
}
