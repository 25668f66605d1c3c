#include <windows.h>

#include <shlwapi.h>

#include <cstring>

#include "platform/paths.h"

namespace platform {

const char* NextChar(const char* p) { return ::CharNextA(p); }

bool IsSuperscriptDigit(const char* p, std::size_t length) {
  if (length == 0 || length > 2) return false;
  wchar_t wide[2] = {};
  const int count =
      ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, p, static_cast<int>(length), wide, 2);
  return count == 1 && (wide[0] == 0x00B9 || wide[0] == 0x00B2 || wide[0] == 0x00B3);
}

bool CombinePath(char* out, std::size_t outSize, const char* folder, const char* name) {
  if (outSize == 0) return false;
  out[0] = '\0';
  // PathCombineA fails on results of MAX_PATH and more, and then leaves empty text;
  // refuse up front so that no caller ever works on a cut or empty path.
  const std::size_t needed = std::strlen(folder) + 1 + std::strlen(name) + 1;
  if (outSize < MAX_PATH || needed > MAX_PATH) return false;
  if (::PathCombineA(out, folder, name) == nullptr) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool AddBackslash(char* path, std::size_t size) {
  const std::size_t length = std::strlen(path);
  if (length + 2 > size || length + 2 > MAX_PATH) return false;
  return ::PathAddBackslashA(path) != nullptr;
}

void RemoveFileSpec(char* path) { ::PathRemoveFileSpecA(path); }

}  // namespace platform
