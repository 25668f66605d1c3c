// A progress line on a terminal for work that reports no progress of its own: the elapsed
// time, refreshed five times a second until the ticker is stopped.
#pragma once

#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace setupkit {

class Ticker {
 public:
  // Shows nothing unless `show` and standard error is a terminal.
  explicit Ticker(std::string label, bool show = true) : label_(std::move(label)) {
    if (!show || !platform::StandardErrorIsTerminal() || !stop_.Create()) return;
    running_ = thread_.Start(&Ticker::Run, this);
  }
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  void Stop() {
    if (!running_) return;
    stop_.Set();
    thread_.Join();
    running_ = false;
    const std::string blank = "\r" + std::string(label_.size() + 16, ' ') + "\r";
    platform::WriteStandardError(blank.data(), blank.size());
  }

 private:
  // A thread's entry: nothing escapes it, and a ticker that fails stops showing.
  static std::uint32_t Run(void* raw) {
    try {
      Show(*static_cast<Ticker*>(raw));
    } catch (...) {
    }
    return 0;
  }

  static void Show(Ticker& ticker) {
    Ticker* self = &ticker;
    unsigned tenths = 0;
    while (!self->stop_.WaitFor(200)) {
      tenths += 2;
      char line[512];
      const int n = std::snprintf(line, sizeof(line), "\r%s: %u.%u s", self->label_.c_str(),
                                  tenths / 10, tenths % 10);
      if (n > 0) {
        platform::WriteStandardError(line, static_cast<std::size_t>(n) < sizeof(line)
                                               ? static_cast<std::size_t>(n)
                                               : sizeof(line) - 1);
      }
    }
  }

  std::string label_;
  platform::AutoResetEvent stop_;
  platform::Thread thread_;
  bool running_ = false;
};

}  // namespace setupkit
