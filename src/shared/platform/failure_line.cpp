#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace platform {

std::string FailureLine(ErrorCode code, const char* operation) {
  if (operation == nullptr) operation = "The operation";
  const std::string text = ErrorText(code);
  // Room for the two texts plus the fixed words and a signed 32-bit number.
  std::string line(text.size() + std::strlen(operation) + 40, '\0');
  const int n = std::snprintf(&line[0], line.size(), "%s failed with error %d: %s", operation,
                              static_cast<int>(code), text.c_str());
  line.resize(n < 0                                       ? 0
              : static_cast<std::size_t>(n) < line.size() ? static_cast<std::size_t>(n)
                                                          : line.size() - 1);
  return line;
}

}  // namespace platform
