// The owner's moves; each platform half waits for and closes its kind of process.
#include "platform/platform.h"

namespace platform {

Process::~Process() { Close(); }

Process::Process(Process&& other) noexcept
    : native_(other.native_), job_(other.job_), exitCode_(other.exitCode_) {
  other.native_ = 0;
  other.job_ = 0;
  other.exitCode_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    Close();
    native_ = other.native_;
    job_ = other.job_;
    exitCode_ = other.exitCode_;
    other.native_ = 0;
    other.job_ = 0;
    other.exitCode_ = -1;
  }
  return *this;
}

void Process::Adopt(std::intptr_t native) {
  Close();
  native_ = native;
  exitCode_ = -1;
}

}  // namespace platform
