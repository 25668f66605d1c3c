// The separator scans of both platforms: only NextChar differs between them.
#include "platform/paths.h"

namespace platform {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

const char* FindSeparator(const char* p) {
  while (*p != '\0' && !IsSeparator(*p)) p = NextChar(p);
  return p;
}

const char* FindLastSeparator(const char* path) {
  const char* last = nullptr;
  for (const char* p = FindSeparator(path); *p != '\0'; p = FindSeparator(p + 1)) last = p;
  return last;
}

bool EndsWithSeparator(const char* path) {
  const char* last = FindLastSeparator(path);
  return last != nullptr && last[1] == '\0';
}

}  // namespace platform
