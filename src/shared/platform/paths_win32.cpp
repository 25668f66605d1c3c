#include <windows.h>

#include <shlwapi.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/wide_win32.h"

namespace platform {

bool IsSuperscriptDigit(const char* p, std::size_t length) {
  if (length == 0 || length > 2) return false;
  // Paths are UTF-8, and a package made elsewhere may name its files in the code page:
  // either reading counts.
  for (const UINT codePage : {static_cast<UINT>(CP_ACP), static_cast<UINT>(CP_UTF8)}) {
    wchar_t wide[2] = {};
    const int count =
        ::MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, p, static_cast<int>(length), wide, 2);
    if (count == 1 && (wide[0] == 0x00B9 || wide[0] == 0x00B2 || wide[0] == 0x00B3)) return true;
  }
  return false;
}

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
  return StoreUtf8(joined, out, outSize);
}

Result TemporaryFolder(char* out, std::size_t outSize) {
  const char* const what = "Finding the temporary folder";
  if (outSize != 0) out[0] = '\0';
  wchar_t wide[MAX_PATH + 1] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH + 1, wide);
  if (length == 0) return LastErrorResult(what);
  if (length > MAX_PATH || !StoreUtf8(wide, out, outSize)) {
    return Result::Failure(kErrorFilenameExcedRange, what);
  }
  return Success();
}

}  // namespace platform
