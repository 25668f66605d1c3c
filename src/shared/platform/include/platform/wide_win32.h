// The stub's narrow texts (paths, the command line, messages) are UTF-8 on Windows, so
// that a name outside the ANSI code page survives; these convert at the wide system calls.
// Windows only, like handles_win32.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace platform {

// `text` (UTF-8) as the UTF-16 text the W calls take, in a buffer of its own. Text that is
// no UTF-8, or a failed allocation, gives empty text, which every path call refuses.
class WideText {
 public:
  explicit WideText(const char* text);
  const wchar_t* get() const { return text_ ? text_.get() : L""; }
  bool valid() const { return text_ != nullptr; }

 private:
  std::unique_ptr<wchar_t[]> text_;
};

// UTF-16 text (`length` units, or up to its terminator when negative) as UTF-8.
std::string Utf8Of(const wchar_t* text, int length = -1);

// `text` (up to its terminator) as UTF-8 into `out`; false, leaving `out` empty, when it
// does not fit `outSize` bytes.
bool StoreUtf8(const wchar_t* text, char* out, std::size_t outSize);

}  // namespace platform
