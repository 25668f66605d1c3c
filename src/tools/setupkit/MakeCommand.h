#pragma once

#include <string>

namespace setupkit {

// setupkit make [--stub STUB | --arch ARCH] [--init BLOB] [--packet BLOB] -o FILE, or with
// the stub's own options: -in:STUB -out:FILE [-.init:BLOB] [-.packet:BLOB]
int RunMakeCommand(int argc, char** argv);

// Makes the installer `out` from `stub` and the blob files (nullptr for none), written
// beside it and renamed into place; messages name `command`. Returns the exit code.
int MakeInstallerFile(const char* command, const char* const (&blobs)[2], const std::string& stub,
                      const std::string& out);

}  // namespace setupkit
