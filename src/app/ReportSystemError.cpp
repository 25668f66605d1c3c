#include "app/ReportSystemError.h"

#include <string>

#include "app/ErrorBox.h"
#include "peimage/ImageMessages.h"
#include "platform/platform.h"

void ReportSystemError(std::uint32_t code, const char* operation) {
  std::string line = platform::FailureLine(code, operation);
  line += "\r\n";
  platform::WriteStandardOutput(line.data(), line.size());
}

namespace app {

void ShowImageError(unsigned row) {
  if (row >= peimage::kImageMessageRows) return;
  ShowErrorBox("ERROR", peimage::kImageMessages[row]);
}

}  // namespace app
