#include "app/FailureBox.h"

#include <cstdio>

#include "app/ErrorBox.h"
#include "peimage/ImageMessages.h"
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

std::string FailureCause(const platform::Result& failure) {
  switch (failure.code()) {
    case platform::kErrorNotEnoughMemory:
    case kErrorOutOfMemory:
      return "There is not enough memory. Close other programs and start the installer again.";
    case platform::kErrorFilenameExcedRange:
      return "A path is too long for Windows. Use a folder with a shorter path and start the "
             "installer again.";
    case platform::kErrorDiskFull:
    case kErrorHandleDiskFull:
      return "The disk is full. Free some space and start the installer again.";
    case platform::kErrorInvalidData:
    case kErrorCrc:
      return "The installer is damaged. Download it again.";
    case kErrorReadFault:
    case kErrorNotReady:
    case kErrorUnexpectedNetworkError:
    case kErrorNetNameDeleted:
    case kErrorIoDevice:
      return "The installer file could not be read. Copy it to this computer, or download it "
             "again.";
    default:
      break;
  }
  const std::string text = platform::ErrorText(failure.code());
  char prefix[40];
  std::snprintf(prefix, sizeof(prefix), "Error %u", static_cast<unsigned>(failure.code()));
  return text.empty() ? std::string(prefix) + "." : std::string(prefix) + ": " + text;
}

std::string FailureBoxText(const platform::Result& failure) {
  return std::string(peimage::kImageMessages[peimage::kRowFileAccess]) + "\n" +
         FailureCause(failure);
}

void ShowFailureBox(const platform::Result& failure) {
  ShowErrorBox("ERROR", FailureBoxText(failure).c_str());
}

}  // namespace app
