/*
 * Writes the run's log and puts failures into words. Opening sets the file, its path, the
 * ownership flag and the start tick that Line later subtracts. Line does nothing while the file is
 * closed, so callers log without asking first. Discard ends the log and deletes it only when the
 * run made it itself. LogSlot turns a slot's outcome into one Line call, with FailureText for a
 * failure.
 */
#include "app/RunLog.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "payload/Slots.h"
#include "platform/paths.h"

namespace app {

namespace {
// A line longer than this is cut: the log is for reading, and paths are shorter.
constexpr std::size_t kLineBuffer = 4096;
}  // namespace

bool RunLog::Open(const char* path) {
  own_ = false;
  path_ = path;
  opened_ = platform::TickMilliseconds();
  return file_.CreateForAppend(path, true);
}

bool RunLog::OpenInTemporaryFolder() {
  char temp[platform::kPathBuffer] = {};
  if (!platform::TemporaryFolder(temp, sizeof(temp))) return false;
  const std::uint32_t tick = platform::TickMilliseconds();
  // Each try takes the next number: with tick 5000 the names run from SetupLog_5000.log to
  // SetupLog_5099.log, then it gives up.
  for (std::uint32_t attempt = 0; attempt < 100; ++attempt) {
    char name[40] = {};
    std::snprintf(name, sizeof(name), "SetupLog_%u.log", static_cast<unsigned>(tick + attempt));
    char path[platform::kPathBuffer] = {};
    if (!platform::CombinePath(path, sizeof(path), temp, name)) return false;
    if (file_.CreateForAppend(path, false)) {
      own_ = true;
      path_ = path;
      opened_ = tick;
      return true;
    }
  }
  return false;
}

void RunLog::Line(const char* format, ...) {
  if (!file_.IsOpen()) return;
  char line[kLineBuffer];
  // Unsigned subtraction stays right when the 32-bit tick wraps after the log was opened.
  const std::uint32_t ms = platform::TickMilliseconds() - opened_;
  int used = std::snprintf(line, sizeof(line), "[%6u.%03u] ", static_cast<unsigned>(ms / 1000),
                           static_cast<unsigned>(ms % 1000));
  va_list arguments;
  va_start(arguments, format);
  const int text = std::vsnprintf(line + used, sizeof(line) - static_cast<std::size_t>(used) - 2,
                                  format, arguments);
  va_end(arguments);
  if (text < 0) return;
  // After the usual 13-byte stamp the text has 4096 - 13 - 2 = 4081 bytes, its zero included. For
  // a length of 4081 or more, used becomes 4093, just behind the last character kept, and CR LF
  // still fits.
  used += static_cast<std::size_t>(text) < sizeof(line) - static_cast<std::size_t>(used) - 2
              ? text
              : static_cast<int>(sizeof(line)) - used - 3;
  line[used++] = '\r';
  line[used++] = '\n';
  std::uint32_t done = 0;
  static_cast<void>(file_.Write(line, static_cast<std::uint32_t>(used), done));
}

void RunLog::Discard() {
  // Closed first, so that the log's own handle cannot block the removal.
  file_.Close();
  if (own_) static_cast<void>(platform::RemoveFile(path_.c_str()));
  own_ = false;
}

std::string FailureText(const platform::Result& failure) {
  std::string text = "error " + std::to_string(failure.code());
  if (failure.what() != nullptr) text += std::string(" (") + failure.what() + ")";
  const std::string system = platform::ErrorText(failure.code());
  if (!system.empty()) text += ": " + system;
  // A system text may end in a line break, which would split the log line it is put into.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

void LogSlot(RunLog& log, unsigned slot, std::uint64_t packageBytes,
             const package::UnpackReport& unpacked, const platform::Result& result) {
  const auto& ms = unpacked.chunkMs;
  // The FailureText temporary lives until the whole call ends, so its c_str() stays valid while
  // Line formats it.
  log.Line("slot %s: package of %llu bytes, %u files, chunks %u/%u/%u/%u/%u ms: %s",
           payload::kPayloadSlots[slot].sectionName, static_cast<unsigned long long>(packageBytes),
           static_cast<unsigned>(unpacked.files), static_cast<unsigned>(ms[0]),
           static_cast<unsigned>(ms[1]), static_cast<unsigned>(ms[2]), static_cast<unsigned>(ms[3]),
           static_cast<unsigned>(ms[4]), result ? "unpacked" : FailureText(result).c_str());
}

}  // namespace app
