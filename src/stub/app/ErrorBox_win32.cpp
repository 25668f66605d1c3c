#include <windows.h>

#include "app/ErrorBox.h"

namespace app {

void ShowErrorBox(const char* title, const char* text) {
  ::MessageBoxA(::GetActiveWindow(), text, title, MB_ICONERROR | MB_OK);
}

}  // namespace app
