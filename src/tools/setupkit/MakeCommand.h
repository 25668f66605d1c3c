#pragma once

namespace setupkit {

// setupkit make [--stub STUB | --arch ARCH] [--init BLOB] [--packet BLOB] -o FILE, or with
// the stub's own options: -in:STUB -out:FILE [-.init:BLOB] [-.packet:BLOB]
int RunMakeCommand(int argc, char** argv);

}  // namespace setupkit
