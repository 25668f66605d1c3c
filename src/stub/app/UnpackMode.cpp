/*
 * Runs the unpack mode: settles which executable to read and which folder to fill, then extracts
 * and logs the outcome. The base folder goes through a fixed buffer, and a folder given by `out`
 * is also checked before anything is extracted; a refusal is logged, shown in the failure box and
 * ends the mode. After extraction the report supplies the log lines, and the overall result
 * decides the return value.
 */
#include <cstring>
#include <string>

#include "app/FailureBox.h"
#include "app/ModeOptions.h"
#include "app/Modes.h"
#include "app/RunLog.h"
#include "cmdline/CmdLineParser.h"
#include "package/PackageCheck.h"
#include "payload/Extract.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/safe_files.h"

namespace app {

std::string ImagePathOption(const cmdline::CCmdLineParser& parser) {
  const std::string* in = parser.FindOption("in");
  return in != nullptr ? *in : platform::OwnExecutablePath();
}

bool CopyBaseFolder(const std::string& text, char (&buffer)[kBaseFolderBuffer]) {
  // The zero fill supplies the terminator: the longest text accepted is one byte shorter than the
  // buffer. A refused text leaves the buffer empty, not cut.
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
  // Judges each component when its end is reached. For C:\out\sub these are "C:", "out" and "sub",
  // the last at the terminating zero, which is why the check comes before the break.
  for (const char* p = path;; p = platform::NextChar(p)) {
    if (*p == '\0' || *p == '\\' || *p == '/') {
      if (package::IsDeviceName(component, static_cast<std::size_t>(p - component))) return false;
      if (*p == '\0') break;
      component = p + 1;
    }
  }
  // A link is judged where extraction meets it: only there is it followed, and a link to
  // anything but a folder fails at the first folder created through it.
  platform::PathKind kind = platform::PathKind::kMissing;
  return platform::ExaminePath(path, kind) &&
         (kind == platform::PathKind::kMissing || kind == platform::PathKind::kFolder ||
          kind == platform::PathKind::kLink);
}

platform::Result OutFolderRefusal(const std::string& out) {
  constexpr platform::ErrorCode kErrorInvalidName = 123;  // ERROR_INVALID_NAME
  // Length is tested first, so a text that is too long and also holds a wildcard is reported as
  // too long.
  return platform::Result::Failure(out.size() >= platform::kMaxFolderPath
                                       ? platform::kErrorFilenameExcedRange
                                       : kErrorInvalidName,
                                   "Checking the base folder");
}

bool RunUnpackMode(const cmdline::CCmdLineParser& parser, RunLog& log) {
  const std::string imagePath = app::ImagePathOption(parser);
  const std::string* out = parser.FindOption("out");
  // By default beside the running executable, even when `in` names another one.
  const std::string own = out != nullptr ? std::string() : platform::OwnExecutablePath();
  char baseFolder[app::kBaseFolderBuffer];
  // The copy must come first, since IsUsableOutFolder reads the buffer it fills. An empty own path
  // means the executable's path could not be had, so there is no default folder.
  if (!app::CopyBaseFolder(out != nullptr ? *out : own, baseFolder) ||
      (out == nullptr && own.empty()) || (out != nullptr && !app::IsUsableOutFolder(baseFolder))) {
    // Takes the original text, because the buffer is empty after a failed copy and its length
    // would be lost.
    const platform::Result refused = app::OutFolderRefusal(out != nullptr ? *out : own);
    log.Line("base folder refused: %s", FailureText(refused).c_str());
    app::ShowFailureBox(refused);
    return false;
  }
  // The default is still the executable's full path here; dropping the file name leaves its
  // folder.
  if (out == nullptr) platform::RemoveFileSpec(baseFolder);
  log.Line("image: %s", imagePath.c_str());
  log.Line("base folder: %s", baseFolder);

  payload::ExtractionReport report;
  // Only the presence of `st` counts; its value is not read.
  const bool sequential = parser.FindOption("st") != nullptr;
  const platform::Result extracted =
      payload::ExtractInstaller(imagePath.c_str(), baseFolder, sequential, report);
  if (!report.load) log.Line("the image could not be read: %s", FailureText(report.load).c_str());
  // Logged before the overall result is looked at, so that a failed run also shows how each slot
  // that was present ended.
  for (unsigned slot = 0; slot < payload::kPayloadSlotCount; ++slot) {
    if (report.dispatch.present[slot]) {
      LogSlot(log, slot, report.packageBytes[slot], report.unpacked[slot],
              report.dispatch.result[slot]);
    }
  }
  if (!extracted) {
    log.Line("what the run created was removed again");
    app::ShowFailureBox(extracted);
    return false;
  }
  return true;
}

}  // namespace app
