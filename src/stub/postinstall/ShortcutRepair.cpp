#include "postinstall/ShortcutRepair.h"

#include <objbase.h>
#include <objidl.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <windows.h>

#include <cstring>

#include "contract/Contract.h"
#include "platform/handles_win32.h"
#include "platform/paths.h"
#include "postinstall/ShortcutRule.h"

namespace postinstall {

namespace {

using platform::ComApartment;
using platform::ComRef;
using platform::FindHandle;
using platform::UniqueHandle;

constexpr char kLoaderProgram[] = "Bin\\CvAppLoader.exe";
constexpr char kQuickLaunch[] = "Microsoft\\Internet Explorer\\Quick Launch";

// The browser's programs, relative to a program folder, in the order they are compared.
constexpr const char* kShortcutTargetNames[] = {
    "Bin\\Corvida.exe",
    kLoaderProgram,
    "Bin\\CvStart.exe",
};

struct ShortcutFolder {
  int csidl;
  const char* subpath;  // null: the special folder itself
};

constexpr ShortcutFolder kShortcutFolders[] = {
    {CSIDL_DESKTOPDIRECTORY, nullptr},
    {CSIDL_COMMON_DESKTOPDIRECTORY, nullptr},
    {CSIDL_APPDATA, kQuickLaunch},
};

// Letter case is ignored for ASCII letters only, independent of the user's locale.
bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// Identity of a folder, taken from the opened folder itself, so that a junction or
// symbolic link that leads to a folder already walked is not entered again.
struct FolderId {
  DWORD volume;
  DWORD indexHigh;
  DWORD indexLow;
  bool operator==(const FolderId& other) const {
    return volume == other.volume && indexHigh == other.indexHigh && indexLow == other.indexLow;
  }
};

bool GetFolderId(const char* path, FolderId& id) {
  UniqueHandle folder(CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info = {};
  if (!GetFileInformationByHandle(folder.get(), &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Each folder is walked once, however many links lead to it: links forming a chain of
// diamonds would otherwise double the walk at every level.
void Walk(const std::string& folder, const char* extension, std::vector<std::string>& files,
          std::vector<FolderId>& visited) {
  const std::string pattern = folder + "*.*";
  if (pattern.size() >= MAX_PATH) return;

  char fullPattern[MAX_PATH] = {};
  const DWORD fullLength = GetFullPathNameA(pattern.c_str(), MAX_PATH, fullPattern, nullptr);
  if (fullLength == 0 || fullLength >= MAX_PATH) return;
  std::string base(fullPattern, fullLength);
  const char* cut = platform::FindLastSeparator(base.c_str());
  base.resize(cut == nullptr ? 0 : static_cast<std::size_t>(cut - base.c_str()));
  const bool baseHasSeparator = platform::EndsWithSeparator(base.c_str());

  WIN32_FIND_DATAA entry = {};
  FindHandle listing(FindFirstFileA(pattern.c_str(), &entry));
  if (!listing.valid()) return;
  do {
    const char* name = entry.cFileName;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::string path = base;
    if (!baseHasSeparator) path += '\\';
    path += name;

    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      path += '\\';
      FolderId id = {};
      // A folder whose identity cannot be read could be one already walked: left out.
      if (!GetFolderId(path.c_str(), id)) continue;
      bool seen = false;
      for (const FolderId& known : visited) seen = seen || known == id;
      if (seen) continue;
      visited.push_back(id);
      Walk(path, extension, files, visited);
      continue;
    }
    if (std::strcmp(PathFindExtensionA(name), extension) == 0) files.push_back(std::move(path));
  } while (FindNextFileA(listing.get(), &entry));
}

// UTF-16 form of a narrow path in the thread's ANSI code page, for IPersistFile.
bool ToWide(const char* path, std::wstring& wide) {
  const int length = MultiByteToWideChar(CP_THREAD_ACP, 0, path, -1, nullptr, 0);
  if (length <= 0) return false;
  wide.assign(static_cast<std::size_t>(length), L'\0');
  return MultiByteToWideChar(CP_THREAD_ACP, 0, path, -1, &wide[0], length) == length;
}

// Points the loaded shortcut at the program under newFolder when its target is one of
// the browser's programs under oldFolder; true when it did.
bool RepointShortcut(IShellLinkA* link, const char* target, const char* newFolder,
                     const char* oldFolder) {
  for (const char* program : kShortcutTargetNames) {
    char candidate[platform::kPathBuffer] = {};
    if (PathCombineA(candidate, oldFolder, program) == nullptr) continue;
    if (!EqualsIgnoringAsciiCase(target, candidate)) continue;

    char newTarget[platform::kPathBuffer] = {};
    if (PathCombineA(newTarget, newFolder, program) == nullptr) return false;
    if (FAILED(link->SetPath(newTarget))) return false;
    // The loader is started from wherever the shortcut says; its folder and icon stay.
    if (EqualsIgnoringAsciiCase(program, kLoaderProgram)) return true;

    char programFolder[platform::kPathBuffer] = {};
    std::memcpy(programFolder, newTarget, sizeof(programFolder));
    PathRemoveFileSpecA(programFolder);
    link->SetWorkingDirectory(programFolder);

    char icon[platform::kPathBuffer] = {};
    int iconIndex = 0;
    if (FAILED(link->GetIconLocation(icon, static_cast<int>(sizeof(icon)), &iconIndex)))
      return true;
    const char* lastSeparator = nullptr;
    for (const char* p = icon; *p != '\0'; p = platform::NextChar(p)) {
      if (*p == '\\') lastSeparator = p;
    }
    if (lastSeparator != nullptr) {
      char newIcon[platform::kPathBuffer] = {};
      if (PathCombineA(newIcon, programFolder, lastSeparator + 1) != nullptr) {
        std::memcpy(icon, newIcon, sizeof(icon));
      }
    }
    link->SetIconLocation(icon, iconIndex);
    return true;
  }
  return false;
}

}  // namespace

void CollectFilesByExtension(const char* folder, const char* extension,
                             std::vector<std::string>& files) {
  if (folder == nullptr || extension == nullptr) return;
  std::vector<FolderId> visited;
  FolderId root = {};
  if (GetFolderId(folder, root)) visited.push_back(root);
  Walk(folder, extension, files, visited);
}

void RepairShortcutFile(const char* shortcutPath, const char* newFolder, const char* oldFolder) {
  std::wstring widePath;
  if (!ToWide(shortcutPath, widePath)) return;

  ComRef<IShellLinkA> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_ALL, IID_IShellLinkA, link.out()))) {
    return;
  }
  ComRef<IPersistFile> file;
  if (FAILED(link->QueryInterface(IID_IPersistFile, file.out()))) return;
  if (FAILED(file->Load(widePath.c_str(), STGM_READ))) return;

  char target[platform::kPathBuffer] = {};
  if (FAILED(link->GetPath(target, static_cast<int>(sizeof(target)), nullptr, 0))) return;

  // Only a shortcut that was changed is written back: the shell's save does not keep every
  // field of every shortcut, and other programs' shortcuts must stay as they are.
  if (!RepointShortcut(link.get(), target, newFolder, oldFolder)) return;
  file->Save(widePath.c_str(), TRUE);
}

void RepairShortcuts(const char* newFolder, const char* oldFolder) {
  ComApartment com;
  for (const ShortcutFolder& entry : kShortcutFolders) {
    char folder[platform::kPathBuffer] = {};
    if (!SHGetSpecialFolderPathA(nullptr, folder, entry.csidl, FALSE)) continue;
    if (entry.subpath != nullptr) {
      char joined[platform::kPathBuffer] = {};
      if (PathCombineA(joined, folder, entry.subpath) == nullptr) continue;
      std::memcpy(folder, joined, sizeof(folder));
    }
    if (PathAddBackslashA(folder) == nullptr) continue;

    // Every shortcut of the folder is listed before the first one is rewritten.
    std::vector<std::string> shortcuts;
    shortcuts.reserve(500);
    CollectFilesByExtension(folder, ".lnk", shortcuts);
    for (const std::string& shortcut : shortcuts) {
      RepairShortcutFile(shortcut.c_str(), newFolder, oldFolder);
    }
  }
}

void ApplyShortcutRepairRule(const char* answerFilePath) {
  char rule[platform::kPathBuffer] = {};
  GetPrivateProfileStringA(contract::kAnswerSection, contract::kShortcutRuleKey, "", rule,
                           static_cast<DWORD>(sizeof(rule)), answerFilePath);
  std::string newFolder;
  std::string oldFolder;
  if (!ParseShortcutRepairRule(rule, newFolder, oldFolder)) return;
  RepairShortcuts(newFolder.c_str(), oldFolder.c_str());
}

}  // namespace postinstall
