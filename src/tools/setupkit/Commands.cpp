#include "tools/setupkit/Commands.h"

namespace setupkit {

int RunUnpackCommand(int argc, char** argv);

namespace {
const Command kCommands[] = {
    {"unpack", "extract an installer's payloads into folders", &RunUnpackCommand},
    {"version", "print the tool's version", nullptr},
};
}  // namespace

const Command* CommandTable() { return kCommands; }
int CommandCount() { return static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0])); }

}  // namespace setupkit
