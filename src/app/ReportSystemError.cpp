#include "app/ReportSystemError.h"

#include <string>

#include "platform/platform.h"

void ReportSystemError(std::uint32_t code, const char* operation) {
  std::string line = platform::FailureLine(code, operation);
  line += "\r\n";
  platform::WriteStandardOutput(line.data(), line.size());
}
