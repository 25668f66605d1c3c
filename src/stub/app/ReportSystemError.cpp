/*
 * Formats a code and its operation as one line for standard output, ended with CR LF.
 */
#include "app/ReportSystemError.h"

#include <string>

#include "platform/platform.h"

namespace app {

void ReportSystemError(std::uint32_t code, const char* operation) {
  std::string line = platform::FailureLine(code, operation);
  line += "\r\n";
  platform::WriteStandardOutput(line.data(), line.size());
}

}  // namespace app
