#include <cstring>
#include <string>

#include "app/Extraction.h"
#include "app/Modes.h"
#include "cmdline/CmdLineParser.h"
#include "package/PackageCheck.h"
#include "peimage/ImageError.h"
#include "peimage/ImageFile.h"
#include "platform/paths.h"
#include "platform/platform.h"

std::string ImagePathOption(const CCmdLineParser& parser) {
  const std::string* in = parser.FindOption("in");
  return in != nullptr ? *in : platform::OwnExecutablePath();
}

bool CopyBaseFolder(const std::string& text, char (&buffer)[kBaseFolderBuffer]) {
  std::memset(buffer, 0, sizeof(buffer));
  if (text.size() >= sizeof(buffer)) return false;
  std::memcpy(buffer, text.c_str(), text.size());
  return true;
}

bool IsUsableOutFolder(const char* path) {
  if (path[0] == '\0') return true;
  if (std::strpbrk(path, "*?") != nullptr) return false;
  // The device namespace (\\.\) names no folder.
  if (std::strncmp(path, "\\\\.\\", 4) == 0) return false;
  const char* component = path;
  for (const char* p = path;; p = platform::NextChar(p)) {
    if (*p == '\0' || *p == '\\' || *p == '/') {
      if (package::IsDeviceName(component, static_cast<std::size_t>(p - component))) return false;
      if (*p == '\0') break;
      component = p + 1;
    }
  }
  const platform::PathState state = platform::ExaminePath(path);
  return state == platform::PathState::kAbsent || state == platform::PathState::kFolder;
}

namespace {

// The loader's code for a failed open, which picks the text the tool shows.
ImageError LoadErrorOf(const platform::Result& result) {
  switch (result.code()) {
    case 193:  // ERROR_BAD_EXE_FORMAT
      return ImageError::NotPe;
    case 4306:  // ERROR_EMPTY
      return ImageError::EmptyFile;
    case platform::kErrorNotEnoughMemory:
      return ImageError::NoMemory;
    default:
      return ImageError::OpenFailed;
  }
}

}  // namespace

bool ExtractInstaller(const char* imagePath, const char* baseFolder, bool sequential,
                      ExtractionReport& report) {
  report = ExtractionReport{};
  // The engine decodes straight from the file's bytes: no copy of the payload is made.
  peimage::ImageFile image;
  const platform::Result loaded = image.Open(imagePath);
  if (!loaded) {
    report.loadError = static_cast<int>(LoadErrorOf(loaded));
    return false;
  }
  report.dispatch = sequential ? DispatchSlotsSequential(image.View(), baseFolder, &ExtractSlot)
                               : DispatchSlotsThreaded(image.View(), baseFolder, &ExtractSlot);
  return !report.dispatch.AnyFailed();
}

bool RunUnpackMode(const CCmdLineParser& parser) {
  const std::string imagePath = ImagePathOption(parser);
  const std::string* out = parser.FindOption("out");
  // By default beside the running executable, even when `in` names another one.
  const std::string own = out != nullptr ? std::string() : platform::OwnExecutablePath();
  char baseFolder[kBaseFolderBuffer];
  if (!CopyBaseFolder(out != nullptr ? *out : own, baseFolder) || (out == nullptr && own.empty()) ||
      (out != nullptr && !IsUsableOutFolder(baseFolder))) {
    ShowImageError(1);
    return false;
  }
  if (out == nullptr) platform::RemoveFileSpec(baseFolder);

  ExtractionReport report;
  const bool sequential = parser.FindOption("st") != nullptr;
  if (!ExtractInstaller(imagePath.c_str(), baseFolder, sequential, report)) {
    ShowImageError(1);
    return false;
  }
  return true;
}
