/*
 * Converts text between UTF-8 and the UTF-16 of the Windows calls. WideText and Utf8Of measure
 * first and then convert, while StoreUtf8 writes straight into the caller's buffer.
 */
#include <windows.h>

#include <new>

#include "platform/wide_win32.h"

namespace platform {

WideText::WideText(const char* text) {
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  // Invalid UTF-8 ends here and leaves text_ empty, as a failed allocation does.
  if (length <= 0) return;
  text_.reset(new (std::nothrow) wchar_t[static_cast<unsigned>(length)]);
  if (text_ && ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, text_.get(),
                                     length) != length) {
    text_.reset();
  }
}

std::string Utf8Of(const wchar_t* text, int length) {
  std::string utf8;
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return utf8;
  // With length -1, "abc" measures 4 bytes, terminator included.
  utf8.resize(static_cast<std::size_t>(size));
  ::WideCharToMultiByte(CP_UTF8, 0, text, length, &utf8[0], size, nullptr, nullptr);
  // A length of -1 counts the terminator, which std::string keeps on its own.
  if (length < 0) utf8.pop_back();
  return utf8;
}

bool StoreUtf8(const wchar_t* text, char* out, std::size_t outSize) {
  // A size of 0 would make the call only measure and return a positive count, which would pass for
  // success.
  if (outSize == 0) return false;
  if (::WideCharToMultiByte(CP_UTF8, 0, text, -1, out, static_cast<int>(outSize), nullptr,
                            nullptr) > 0) {
    return true;
  }
  // A failed conversion may have left part of the text without a terminator.
  out[0] = '\0';
  return false;
}

}  // namespace platform
