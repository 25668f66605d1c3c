// The run's log for support: UTF-8 lines written as the run goes, each behind the
// milliseconds since the log was opened, so that a killed run leaves what happened up to
// then. Nothing about it fails a run: a log that cannot be opened or written is skipped.
// Slot threads write to it at the same time: each line is one append.
#pragma once

#include <cstdint>
#include <string>

#include "package/UnpackPackage.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace app {

class RunLog {
 public:
  RunLog() = default;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // The log the user asked for (`-log:FILE`), created or emptied.
  bool Open(const char* path);
  // A log of the run's own in the user's temporary folder, kept only when the run fails:
  // "SetupLog_<tick>.log", never one that exists.
  bool OpenInTemporaryFolder();
  bool IsOpen() const { return file_.IsOpen(); }
  // Whether the run made the log of its own accord (and Discard removes it).
  bool IsOwn() const { return own_; }
  const std::string& path() const { return path_; }

  void Line(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Closes the log; a log of the run's own is removed (a run that went well leaves nothing).
  void Discard();

 private:
  platform::File file_;
  std::string path_;
  std::uint32_t opened_ = 0;
  bool own_ = false;
};

// "error N (what failed): the system's text", for a line about a failure.
std::string FailureText(const platform::Result& failure);

// One line for an unpacked slot: its section, the package's size, the files, each
// chunk's time and the verdict.
void LogSlot(RunLog& log, unsigned slot, std::uint64_t packageBytes,
             const package::UnpackReport& unpacked, const platform::Result& result);

}  // namespace app
