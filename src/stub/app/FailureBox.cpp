/*
 * Turns a failed result into the text of an error box and shows it. The error code picks a cause
 * that has its own text, or else the system's message for that code. The cause goes below a fixed
 * first line and above an optional line that names the log.
 */
#include "app/FailureBox.h"

#include <string>

#include "app/ErrorBox.h"
#include "app/Texts.h"
#include "platform/platform.h"

namespace app {

namespace {

// Win32 codes that name a cause of their own beyond those the platform layer spells.
constexpr platform::ErrorCode kErrorOutOfMemory = 14;
constexpr platform::ErrorCode kErrorNotReady = 21;
constexpr platform::ErrorCode kErrorCrc = 23;
constexpr platform::ErrorCode kErrorReadFault = 30;
constexpr platform::ErrorCode kErrorHandleDiskFull = 39;
constexpr platform::ErrorCode kErrorUnexpectedNetworkError = 59;
constexpr platform::ErrorCode kErrorNetNameDeleted = 64;
constexpr platform::ErrorCode kErrorIoDevice = 1117;

}  // namespace

// Related codes share one text: 39 reads as a full disk, 23 as damaged data. A code without a
// case, such as 5, gets the system's text, or the bare number when the system has none.
std::string FailureCause(const platform::Result& failure) {
  switch (failure.code()) {
    case platform::kErrorNotEnoughMemory:
    case kErrorOutOfMemory:
      return Text(texts::kNoMemory);
    case platform::kErrorFilenameExcedRange:
      return Text(texts::kPathTooLong);
    case platform::kErrorDiskFull:
    case kErrorHandleDiskFull:
      return Text(texts::kDiskFull);
    case platform::kErrorInvalidData:
    case kErrorCrc:
      return Text(texts::kDamaged);
    case kErrorReadFault:
    case kErrorNotReady:
    case kErrorUnexpectedNetworkError:
    case kErrorNetNameDeleted:
    case kErrorIoDevice:
      return Text(texts::kUnreadable);
    default:
      break;
  }
  const std::string text = platform::ErrorText(failure.code());
  const std::string code = std::to_string(failure.code());
  // The code is filled in first, so a "{code}" within the system's own text stays as it is.
  return text.empty() ? texts::FillPlaceholder(Text(texts::kErrorCode), "{code}", code)
                      : texts::FillPlaceholder(
                            texts::FillPlaceholder(Text(texts::kErrorWithText), "{code}", code),
                            "{text}", text);
}

std::string FailureBoxText(const platform::Result& failure, const char* logPath) {
  std::string box = Text(texts::kFileAccess) + "\n" + FailureCause(failure);
  // A null logPath leaves the log line out.
  if (logPath != nullptr) {
    box += "\n" + texts::FillPlaceholder(Text(texts::kLogKept), "{log}", logPath);
  }
  return box;
}

void ShowFailureBox(const platform::Result& failure, const char* logPath) {
  ShowErrorBox(Text(texts::kTitle).c_str(), FailureBoxText(failure, logPath).c_str());
}

}  // namespace app
