/*
 * Holds the caller in a message box until the user closes it.
 */
#include <windows.h>

#include "platform/ErrorBox.h"

namespace platform {

void ShowErrorBox(const char* title, const char* text) {
  ::MessageBoxA(::GetActiveWindow(), text, title, MB_ICONERROR | MB_OK);
}

}  // namespace platform
