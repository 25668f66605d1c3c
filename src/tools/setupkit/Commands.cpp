#include "tools/setupkit/Commands.h"

namespace setupkit {

namespace {
const Command kCommands[] = {
    {"version", "print the tool's version", nullptr},
};
}  // namespace

const Command* CommandTable() { return kCommands; }
int CommandCount() { return static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0])); }

}  // namespace setupkit
