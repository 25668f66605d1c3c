// The error message box: MessageBoxA owned by the active window, with the error icon
// and an OK button, on Windows; natively "<title>: <text>" on standard error.
#pragma once

namespace platform {

void ShowErrorBox(const char* title, const char* text);

}  // namespace platform
