#include "platform/platform.h"
#include "platform/run_program.h"

namespace platform {

constexpr ErrorCode kErrorNotSupported = 50;  // ERROR_NOT_SUPPORTED

// The tool signs on its Linux build only.
Result RunProgram(const std::vector<std::string>&, const std::string&, int& exitCode) {
  exitCode = -1;
  return Result::Failure(kErrorNotSupported, "running a signer on Windows");
}

}  // namespace platform
