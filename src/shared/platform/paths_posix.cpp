/*
 * Joins a folder and a name into one bounded path, finds the temporary folder and tests for
 * superscript digits. Both path builders work out the full length, terminator included, before
 * they copy, so a result that does not fit is refused and never cut, leaving empty text in a
 * buffer that has room for it.
 */
#include <cstdlib>
#include <cstring>

#include "platform/paths.h"
#include "platform/platform.h"

namespace platform {

bool IsSuperscriptDigit(const char* p, std::size_t length) {
  const auto first = static_cast<unsigned char>(p[0]);
  if (length == 1) return first == 0xB9 || first == 0xB2 || first == 0xB3;
  return length == 2 && first >= 0x81;
}

bool CombinePath(char* out, std::size_t outSize, const char* folder, const char* name) {
  if (outSize == 0) return false;
  out[0] = '\0';
  std::size_t folderLength = std::strlen(folder);
  while (*name != '\0' && IsSeparator(*name)) ++name;
  while (folderLength > 1 && IsSeparator(folder[folderLength - 1])) --folderLength;
  const std::size_t nameLength = std::strlen(name);
  // Folder "a/" and name "/b" are down to "a" and "b" by now, so one separator goes between them
  // and total is 1 + 1 + 1 + 1 = 4. A folder of just "/" keeps its slash and gets no second one.
  const bool needSeparator =
      folderLength != 0 && nameLength != 0 && !IsSeparator(folder[folderLength - 1]);
  const std::size_t total = folderLength + (needSeparator ? 1 : 0) + nameLength + 1;
  if (total > outSize || total > kShellPathMax) return false;
  std::memcpy(out, folder, folderLength);
  std::size_t at = folderLength;
  if (needSeparator) out[at++] = '\\';
  std::memcpy(out + at, name, nameLength);
  out[at + nameLength] = '\0';
  return true;
}

Result TemporaryFolder(char* out, std::size_t outSize) {
  const char* folder = std::getenv("TMPDIR");
  if (folder == nullptr || folder[0] == '\0') folder = "/tmp";
  const std::size_t length = std::strlen(folder);
  const bool slash = folder[length - 1] == '/';
  if (outSize != 0) out[0] = '\0';
  // "/tmp" needs 4 + 2 = 6 bytes, for the added slash and the terminator.
  if (length + (slash ? 1 : 2) > outSize) {
    return Result::Failure(kErrorFilenameExcedRange, "Finding the temporary folder");
  }
  std::memcpy(out, folder, length);
  if (!slash) out[length] = '/';
  out[length + (slash ? 0 : 1)] = '\0';
  return Success();
}

}  // namespace platform
