// Runs another program and waits for it: the tool's signing step. No shell comes between,
// so the arguments reach the program exactly as given.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"

namespace platform {

// The most standard input RunProgram hands over (it is written before the program starts).
constexpr std::size_t kMaxProgramInput = 16 * 1024;

// Starts `arguments[0]` (searched in PATH when it holds no slash) with `arguments` as its
// argument vector, its standard output and error ours, its standard input `input` (at
// most kMaxProgramInput bytes) or, when `input` is empty, nothing; waits until it ends.
// `exitCode` is its exit status, or 128 plus the signal's number when a signal ended it.
// A program that cannot be started fails with the system's code. Not supported on
// Windows, where the tool does not sign.
Result RunProgram(const std::vector<std::string>& arguments, const std::string& input,
                  int& exitCode);

}  // namespace platform
