// Custom port hook for GoogleTest, found before gtest's own custom header.
//
// GCC's MinGW win32 thread model has no std::mutex or std::condition_variable, so
// gtest's default Notification does not compile there. Provide one over a Win32
// manual-reset event instead; other platforms keep gtest's own.
#ifndef SETUPKIT_GTEST_CUSTOM_PORT_H_
#define SETUPKIT_GTEST_CUSTOM_PORT_H_

#if defined(_WIN32) && defined(__MINGW32__)
#include <windows.h>

#define GTEST_HAS_NOTIFICATION_ 1

namespace testing {
namespace internal {

class Notification {
 public:
  Notification() : event_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~Notification() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;

  void Notify() { SetEvent(event_); }
  void WaitForNotification() { WaitForSingleObject(event_, INFINITE); }

 private:
  HANDLE event_;
};

}  // namespace internal
}  // namespace testing
#endif

#endif  // SETUPKIT_GTEST_CUSTOM_PORT_H_
