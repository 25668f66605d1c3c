// The stubs the tool makes installers from: which one a command uses, where an installed
// or freshly built tool finds its own, and which version a stub carries.
#pragma once

#include <string>

#include "setupkit/Arguments.h"

namespace setupkit {

enum class StubArch { kI686, kX64 };

// "i686" or "x64".
const char* ArchName(StubArch arch);
bool ParseArch(const std::string& text, StubArch& arch);

// Where the tool looks for a stub of `arch`, in order: beside an installed tool,
// PREFIX/share/setupkit/setupstub-ARCH.exe for PREFIX/bin/setupkit; run from a build
// folder build/PRESET/src/tools/setupkit, the stub built by the sibling preset (win32 for
// i686, win64 for x64). Empty when neither exists.
std::string FindDefaultStub(StubArch arch);

// The stub a command uses: --stub, else the default stub of --arch (i686 when absent).
// On failure prints why, prefixed with "setupkit COMMAND: ", and returns the exit code;
// returns -1 when `path` is set.
int ChooseStub(const Arguments& args, const char* command, std::string& path);

// The file version of a stub's version resource ("1.0.0.0"), or empty when the file is
// no image or carries none.
std::string StubVersion(const std::string& path);

// The options that choose a stub, for commands that take them.
constexpr OptionRule kStubOption = {"stub", 0, true};
constexpr OptionRule kArchOption = {"arch", 0, true};

}  // namespace setupkit
