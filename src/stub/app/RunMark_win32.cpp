#include <windows.h>

#include <cstring>

#include "app/RunMark.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/wide_win32.h"

namespace app {

namespace {

constexpr const char kMarkName[] = "setupkit-run.mark";
// Its content, so that a file of that name that some other program left proves nothing.
constexpr const char kMarkText[] = "SetupKit install run\r\n";
constexpr DWORD kMarkTextLength = sizeof(kMarkText) - 1;

// "Temp_" and a signed decimal tick, as install runs name their folders.
bool IsRunFolderName(const char* name) {
  if (std::strncmp(name, "Temp_", 5) != 0) return false;
  const char* at = name + 5;
  if (*at == '-') ++at;
  if (*at == '\0') return false;
  for (; *at != '\0'; ++at) {
    if (*at < '0' || *at > '9') return false;
  }
  return true;
}

// Whether the folder holds a mark that no run holds: opened unshared, it is free only
// when its run has ended.
bool IsAbandoned(const char* folder) {
  char mark[platform::kPathBuffer] = {};
  if (!platform::CombinePath(mark, sizeof(mark), folder, kMarkName)) return false;
  platform::UniqueHandle file(::CreateFileW(platform::WideText(mark).get(), GENERIC_READ, 0,
                                            nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return false;  // no mark, or a live run holds it
  BY_HANDLE_FILE_INFORMATION info;
  char text[kMarkTextLength] = {};
  DWORD got = 0;
  return ::GetFileInformationByHandle(file.get(), &info) != FALSE &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
         ::ReadFile(file.get(), text, kMarkTextLength, &got, nullptr) != FALSE &&
         got == kMarkTextLength && std::memcmp(text, kMarkText, kMarkTextLength) == 0;
}

}  // namespace

bool RunMark::Place(const char* baseFolder) {
  char mark[platform::kPathBuffer] = {};
  if (!platform::CombinePath(mark, sizeof(mark), baseFolder, kMarkName)) return false;
  file_.Reset(
      ::CreateFileW(platform::WideText(mark).get(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file_.valid() && ::WriteFile(file_.get(), kMarkText, kMarkTextLength, &written, nullptr) &&
      written == kMarkTextLength) {
    return true;
  }
  file_.Reset();
  return false;
}

void RemoveAbandonedRunFolders(const char* tempFolder) {
  // Listed by the system's own calls: the platform's listing costs the stub a kilobyte.
  char pattern[platform::kPathBuffer] = {};
  if (!platform::CombinePath(pattern, sizeof(pattern), tempFolder, "Temp_*")) return;
  WIN32_FIND_DATAW found;
  const platform::FindHandle listing(::FindFirstFileW(platform::WideText(pattern).get(), &found));
  if (!listing.valid()) return;
  do {
    const DWORD attributes = found.dwFileAttributes;
    // Run folders' names are ASCII; any other name is no run's.
    char name[MAX_PATH] = {};
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        !platform::StoreUtf8(found.cFileName, name, sizeof(name)) || !IsRunFolderName(name)) {
      continue;
    }
    char folder[platform::kPathBuffer] = {};
    if (platform::CombinePath(folder, sizeof(folder), tempFolder, name) &&
        IsAbandoned(folder)) {
      static_cast<void>(platform::RemoveTree(folder));
    }
  } while (::FindNextFileW(listing.get(), &found));
}

}  // namespace app
