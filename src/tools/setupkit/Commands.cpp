#include "tools/setupkit/Commands.h"

#include "tools/setupkit/MakeCommand.h"

namespace setupkit {

int RunUnpackCommand(int argc, char** argv);

namespace {
const Command kCommands[] = {
    {"unpack", "extract an installer's payloads into folders", &RunUnpackCommand},
    {"version", "print the tool's version", nullptr},
    {"make", "build an installer from a stub and blob files", &RunMakeCommand},
};
}  // namespace

const Command* CommandTable() { return kCommands; }
int CommandCount() { return static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0])); }

}  // namespace setupkit
