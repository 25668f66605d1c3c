/*
 * Prints title and text as one message on standard error, flushed immediately.
 */
#include <cstdio>

#include "platform/ErrorBox.h"

namespace platform {

void ShowErrorBox(const char* title, const char* text) {
  std::fprintf(stderr, "%s: %s\n", title, text);
  std::fflush(stderr);
}

}  // namespace platform
