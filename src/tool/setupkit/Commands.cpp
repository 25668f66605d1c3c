/*
 * Holds the setupkit tool's command names, help lines and handlers in one constant table, read
 * through a pointer from CommandTable and a length from CommandCount.
 */
#include "setupkit/Commands.h"

#include "setupkit/MakeCommand.h"
#include "setupkit/PackCommand.h"

namespace setupkit {

namespace {
// The version entry has no handler, so a caller must test run for null before calling it.
const Command kCommands[] = {
    {"build", "pack two folders and make the installer in one step", &RunBuildCommand},
    {"pack", "pack a folder into a package file", RunPack},
    {"make", "build an installer from a stub and blob files", &RunMakeCommand},
    {"inspect", "list and check what an installer carries", &RunInspectCommand},
    {"unpack", "extract an installer's payloads into folders", &RunUnpackCommand},
    {"extract-package", "unpack a package file into a folder", RunExtractPackage},
    {"version", "print the tool's and the stubs' versions", nullptr},
};
}  // namespace

const Command* CommandTable() { return kCommands; }
int CommandCount() { return static_cast<int>(sizeof(kCommands) / sizeof(kCommands[0])); }

}  // namespace setupkit
