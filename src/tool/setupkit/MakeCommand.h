#pragma once

#include <string>
#include <vector>

#include "branding/Identity.h"
#include "payload/Make.h"
#include "setupkit/SignOptions.h"
#include "setupkit/StubChecks.h"

namespace setupkit {

// setupkit make [--stub STUB | --arch ARCH] [--init BLOB] [--packet BLOB] -o FILE, or with
// the stub's own options: -in:STUB -out:FILE [-.init:BLOB] [-.packet:BLOB]
int RunMakeCommand(int argc, char** argv);

// Makes the installer `out` from `stub` and the package files, one section each in list
// order, written beside it and renamed into place; messages name `command`. Each package
// file is first checked with the stub's reader under a base folder of `baseLength`
// characters. A non-empty `identity` is written into the stub first; a non-empty `signer`
// signs the complete installer, which is kept only when its signature checks out.
// Returns the exit code.
int MakeInstallerFile(const char* command, const std::vector<payload::PayloadFile>& files,
                      const std::string& stub, const std::string& out,
                      const branding::Identity* identity = nullptr,
                      std::size_t baseLength = kDefaultBaseLength, bool quiet = false,
                      const Signer* signer = nullptr);
// The same for packages already at hand as sources, one per entry of `files` (whose paths
// are checked and named in messages); their bytes are copied into the installer in
// bounded pieces.
int MakeInstallerFile(const char* command, const std::vector<payload::PayloadFile>& files,
                      const std::vector<payload::Payload>& payloads, const std::string& stub,
                      const std::string& out, const branding::Identity* identity,
                      std::size_t baseLength, bool quiet, const Signer* signer);

// Whether `out` names one of the `inputs` (links followed): writing the installer would
// replace that input. Says so on standard error, naming `command`. The stub's make mode
// refuses such an output as well (error 32), as it holds its inputs open.
bool OutputIsAnInput(const char* command, const std::string& out,
                     const std::vector<std::string>& inputs);

}  // namespace setupkit
