// The separator scans and the path edits that both platforms share: paths are UTF-8 on
// Windows too, so none of them depends on a code page.
#include "platform/paths.h"

#include <cstring>

namespace platform {

// UTF-8: no byte of a multi-byte character is a separator, so a byte step is a safe scan.
const char* NextChar(const char* p) { return *p != '\0' ? p + 1 : p; }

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

bool IsDeviceName(const char* component, std::size_t length) {
  // The name before its first dot, without the blanks in front of the extension.
  std::size_t base = 0;
  while (base < length && component[base] != '.') ++base;
  while (base > 0 && component[base - 1] == ' ') --base;
  if (base < 3 || base > 7) return false;
  char upper[8] = {};
  for (std::size_t i = 0; i < base; ++i) {
    const char c = component[i];
    upper[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (const char* device : kDevices) {
    if (std::strlen(device) == base && std::memcmp(upper, device, base) == 0) return true;
  }
  if (std::memcmp(upper, "COM", 3) != 0 && std::memcmp(upper, "LPT", 3) != 0) return false;
  if (base == 4 && upper[3] >= '0' && upper[3] <= '9') return true;
  return base > 3 && IsSuperscriptDigit(component + 3, base - 3);
}

bool AddBackslash(char* path, std::size_t size) {
  const std::size_t length = std::strlen(path);
  if (length != 0 && IsSeparator(path[length - 1])) return true;
  if (length + 2 > size || length + 2 > kShellPathMax) return false;
  if (length == 0) return true;
  path[length] = '\\';
  path[length + 1] = '\0';
  return true;
}

void RemoveFileSpec(char* path) {
  char* last = nullptr;
  for (char* p = path; *p != '\0'; ++p) {
    if (IsSeparator(*p)) last = p;
  }
  if (last == nullptr) {
    path[0] = '\0';
  } else if (last == path || (last == path + 2 && path[1] == ':')) {
    last[1] = '\0';  // a root ("\" or "C:\") keeps its separator
  } else {
    *last = '\0';
  }
}

}  // namespace platform
