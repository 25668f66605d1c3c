// The commands of the setupkit tool. Each takes the arguments behind its name and
// returns the process exit code.
#pragma once

namespace setupkit {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

// The table of commands, in the order `setupkit --help` lists them.
const Command* CommandTable();
int CommandCount();

}  // namespace setupkit
