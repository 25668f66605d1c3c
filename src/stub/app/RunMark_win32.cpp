#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/RunMark.h"
#include "platform/paths.h"
#include "platform/platform.h"

namespace app {

namespace {

constexpr const char kMarkName[] = "setupkit-run.mark";
// Its content, so that a file of that name that some other program left proves nothing.
constexpr const char kMarkText[] = "SetupKit install run\r\n";
constexpr DWORD kMarkTextLength = sizeof(kMarkText) - 1;

// "Temp_" and a signed decimal tick, as install runs name their folders.
bool IsRunFolderName(const std::string& name) {
  if (name.compare(0, 5, "Temp_") != 0) return false;
  std::size_t at = 5;
  if (at < name.size() && name[at] == '-') ++at;
  if (at == name.size()) return false;
  for (; at < name.size(); ++at) {
    if (name[at] < '0' || name[at] > '9') return false;
  }
  return true;
}

// Whether the folder holds a mark that no run holds: opened unshared, it is free only
// when its run has ended.
bool IsAbandoned(const char* folder) {
  char mark[platform::kPathBuffer] = {};
  if (!platform::CombinePath(mark, sizeof(mark), folder, kMarkName)) return false;
  platform::UniqueHandle file(::CreateFileA(mark, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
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
      ::CreateFileA(mark, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  DWORD written = 0;
  if (file_.valid() && ::WriteFile(file_.get(), kMarkText, kMarkTextLength, &written, nullptr) &&
      written == kMarkTextLength) {
    return true;
  }
  file_.Reset();
  return false;
}

void RemoveAbandonedRunFolders(const char* tempFolder) {
  std::vector<platform::FolderItem> items;
  if (!platform::ListFolder(tempFolder, items)) return;
  for (const platform::FolderItem& item : items) {
    if (item.kind != platform::FolderItemKind::kFolder || !IsRunFolderName(item.name)) continue;
    char folder[platform::kPathBuffer] = {};
    if (!platform::CombinePath(folder, sizeof(folder), tempFolder, item.name.c_str()) ||
        !IsAbandoned(folder)) {
      continue;
    }
    static_cast<void>(platform::RemoveTree(folder));
  }
}

}  // namespace app
