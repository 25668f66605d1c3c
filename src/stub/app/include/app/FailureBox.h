// The box of a failed unpack or install run: "File access error :(" first, for those who
// know that text, then on a line of its own what the user can do about the cause.
#pragma once

#include <string>

#include "platform/result.h"

namespace app {

// The line after "File access error :(" for a failure's code: a cause the user can act on
// where the code names one, else the system's text for the code.
std::string FailureCause(const platform::Result& failure);

// The whole text of the box; with `logPath`, a last line names the log kept of the run.
std::string FailureBoxText(const platform::Result& failure, const char* logPath = nullptr);

// Shows it, titled "ERROR" (all three in the user's language where the installer has it).
void ShowFailureBox(const platform::Result& failure, const char* logPath = nullptr);

}  // namespace app
