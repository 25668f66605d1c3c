// The error message box: MessageBoxA owned by the active window, with the error icon
// and an OK button, on Windows; natively "<title>: <text>" on standard error.
#pragma once

namespace app {

void ShowErrorBox(const char* title, const char* text);

// The box of one row of the image message table, titled "ERROR"; rows outside the table
// show nothing.
void ShowImageError(unsigned row);

}  // namespace app
