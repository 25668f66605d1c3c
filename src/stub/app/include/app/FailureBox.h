// The box of a failed unpack or install run: "File access error :(" first, for those who
// know that text, then on a line of its own what the user can do about the cause.
#pragma once

#include <string>

#include "platform/result.h"

namespace app {

// The line after "File access error :(" for a failure's code: a cause the user can act on
// where the code names one, else the system's text for the code.
std::string FailureCause(const platform::Result& failure);

// The whole text of the box.
std::string FailureBoxText(const platform::Result& failure);

// Shows it, titled "ERROR".
void ShowFailureBox(const platform::Result& failure);

}  // namespace app
