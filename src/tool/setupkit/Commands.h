// The commands of the setupkit tool. Each takes the arguments behind its name and
// returns the process exit code (0 done, 1 failed, 2 usage error).
#pragma once

#include <cstddef>
#include <string>

#include "setupkit/StubChecks.h"

namespace setupkit {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

// The table of commands, in the order `setupkit --help` lists them.
const Command* CommandTable();
int CommandCount();

int RunUnpackCommand(int argc, char** argv);
int RunInspectCommand(int argc, char** argv);
int RunBuildCommand(int argc, char** argv);

struct InspectOptions {
  bool entries = true;
  bool json = false;
  bool quiet = false;
  std::size_t baseLength = kDefaultBaseLength;  // the path budget's base folder
};

// The inspect command's work on one installer; returns its exit code.
int InspectInstaller(const std::string& installer, const InspectOptions& options);

}  // namespace setupkit
