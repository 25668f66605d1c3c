/*
 * Blocks in a modal error box, owned by the calling thread's active window if any.
 */
#include <windows.h>

#include "app/ErrorBox.h"
#include "platform/wide_win32.h"

namespace app {

void ShowErrorBox(const char* title, const char* text) {
  ::MessageBoxW(::GetActiveWindow(), platform::WideText(text).get(),
                platform::WideText(title).get(), MB_ICONERROR | MB_OK);
}

}  // namespace app
