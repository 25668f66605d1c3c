#include <windows.h>

#include <shlwapi.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/wide_win32.h"

namespace platform {

// UTF-8: no byte of a multi-byte character is a separator, so a byte step is a safe scan.
const char* NextChar(const char* p) { return *p != '\0' ? p + 1 : p; }

bool IsSuperscriptDigit(const char* p, std::size_t length) {
  if (length == 0 || length > 2) return false;
  // Package names are in the system's code page, paths in UTF-8: either reading counts.
  for (const UINT codePage : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    wchar_t wide[2] = {};
    const int count =
        ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, p, static_cast<int>(length), wide, 2);
    if (count == 1 && (wide[0] == 0x00B9 || wide[0] == 0x00B2 || wide[0] == 0x00B3)) return true;
  }
  return false;
}

namespace {

// `wide` back into `out` as UTF-8; false, leaving `out` empty, when it does not fit.
bool StoreUtf8(char* out, std::size_t outSize, const wchar_t* wide) {
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out, static_cast<int>(outSize), nullptr, nullptr);
  if (size > 0) return true;
  out[0] = '\0';
  return false;
}

}  // namespace

bool CombinePath(char* out, std::size_t outSize, const char* folder, const char* name) {
  if (outSize == 0) return false;
  out[0] = '\0';
  // PathCombineW fails on results of MAX_PATH and more, and then leaves empty text;
  // refuse up front so that no caller ever works on a cut or empty path.
  const WideText wideFolder(folder);
  const WideText wideName(name);
  if (!wideFolder.valid() || !wideName.valid()) return false;
  const std::size_t needed = std::wcslen(wideFolder.get()) + 1 + std::wcslen(wideName.get()) + 1;
  if (outSize < MAX_PATH || needed > MAX_PATH) return false;
  wchar_t joined[MAX_PATH] = {};
  if (::PathCombineW(joined, wideFolder.get(), wideName.get()) == nullptr) return false;
  return StoreUtf8(out, outSize, joined);
}

bool AddBackslash(char* path, std::size_t size) {
  const std::size_t length = std::strlen(path);
  if (length + 2 > size || length + 2 > MAX_PATH) return false;
  if (length != 0 && IsSeparator(path[length - 1])) return true;
  if (length == 0) return true;
  path[length] = '\\';
  path[length + 1] = '\0';
  return true;
}

void RemoveFileSpec(char* path) {
  wchar_t wide[kPathBuffer] = {};
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, kPathBuffer) <= 0) {
    return;
  }
  ::PathRemoveFileSpecW(wide);
  // Never longer than before, so it fits where it came from.
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, path, static_cast<int>(std::strlen(path) + 1),
                        nullptr, nullptr);
}

}  // namespace platform
