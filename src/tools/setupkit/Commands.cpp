#include "tools/setupkit/Commands.h"

#include "tools/setupkit/MakeCommand.h"

namespace setupkit {

namespace {
const Command kCommands[] = {
    {"version", "print the tool's version", nullptr},
    {"make", "build an installer from a stub and blob files", &RunMakeCommand},
};
}  // namespace

const Command* CommandTable() { return kCommands; }
int CommandCount() { return static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0])); }

}  // namespace setupkit
