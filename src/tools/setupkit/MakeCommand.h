#pragma once

namespace setupkit {

// setupkit make -in:STUB -out:FILE [-.init:BLOB] [-.packet:BLOB]
int RunMakeCommand(int argc, char** argv);

}  // namespace setupkit
