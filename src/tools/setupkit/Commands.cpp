#include "tools/setupkit/Commands.h"

#include "tools/setupkit/PackCommand.h"

namespace setupkit {

namespace {
const Command kCommands[] = {
    {"version", "print the tool's version", nullptr},
    {"pack", "pack a folder into a package file", RunPack},
    {"extract-package", "unpack a package file into a folder", RunExtractPackage},
};
}  // namespace

const Command* CommandTable() { return kCommands; }
int CommandCount() { return static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0])); }

}  // namespace setupkit
