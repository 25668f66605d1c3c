/*
 * Writes "title: text" as a line to standard error and flushes it.
 */
#include <cstdio>

#include "app/ErrorBox.h"

namespace app {

void ShowErrorBox(const char* title, const char* text) {
  std::fprintf(stderr, "%s: %s\n", title, text);
  std::fflush(stderr);
}

}  // namespace app
