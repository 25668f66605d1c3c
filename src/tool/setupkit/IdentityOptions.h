// The installer's identity on the command line of `setupkit make` and `build`: the icon,
// the version block's values and the manifest's elevation, given as options or in one
// identity file.
#pragma once

#include <string>
#include <vector>

#include "payload/Make.h"
#include "branding/Identity.h"
#include "setupkit/Arguments.h"

namespace setupkit {

// The options, for the commands that take them, and their lines of the usage text.
extern const std::vector<OptionRule> kIdentityOptions;
extern const char kIdentityUsage[];

// Fills `identity` from the identity file and the options (an option wins over the file),
// with OriginalFilename defaulting to `out`'s file name when anything is given. On a
// fault prints it, prefixed with "setupkit COMMAND: ", and returns the exit code; -1 when
// the command goes on (with an empty identity when none was given).
int IdentityFromArguments(const Arguments& args, const char* command, const std::string& out,
                          branding::Identity& identity);

// Tries the identity on the stub, so that a fault shows before any work: -1, or the exit
// code after printing why. A stub that cannot be loaded is left for the make step to
// report.
int CheckIdentityOnStub(const char* command, const std::string& stub, const std::string& out,
                        const branding::Identity& identity);

// The image edit that writes `identity` (which must outlive the edit) and the checksum.
payload::ImageEdit IdentityEdit(const branding::Identity& identity);

}  // namespace setupkit
