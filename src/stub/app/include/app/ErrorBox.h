// The error message box of UTF-8 texts: MessageBoxW owned by the active window, with the
// error icon and an OK button, on Windows; natively "<title>: <text>" on standard error.
#pragma once

#include "peimage/ImageMessages.h"

namespace app {

void ShowErrorBox(const char* title, const char* text);

// The box of one row of the image message table, titled "ERROR"; rows outside the table
// show nothing.
inline void ShowImageError(unsigned row) {
  if (row < peimage::kImageMessageRows) ShowErrorBox("ERROR", peimage::kImageMessages[row]);
}

}  // namespace app
