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
#include "platform/wide_win32.h"
#include "postinstall/ShortcutRule.h"

namespace postinstall {

namespace {

using platform::ComApartment;
using platform::ComRef;
using platform::FindHandle;
using platform::UniqueHandle;
using platform::Utf8Of;
using platform::WideText;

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
  UniqueHandle folder(CreateFileW(WideText(path).get(), 0,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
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

  const WideText widePattern(pattern.c_str());
  wchar_t fullPattern[MAX_PATH] = {};
  const DWORD fullLength = GetFullPathNameW(widePattern.get(), MAX_PATH, fullPattern, nullptr);
  if (fullLength == 0 || fullLength >= MAX_PATH) return;
  std::string base = Utf8Of(fullPattern, static_cast<int>(fullLength));
  const char* cut = platform::FindLastSeparator(base.c_str());
  base.resize(cut == nullptr ? 0 : static_cast<std::size_t>(cut - base.c_str()));
  const bool baseHasSeparator = platform::EndsWithSeparator(base.c_str());

  const WideText wideExtension(extension);
  WIN32_FIND_DATAW entry = {};
  FindHandle listing(FindFirstFileW(widePattern.get(), &entry));
  if (!listing.valid()) return;
  do {
    const wchar_t* name = entry.cFileName;
    if (std::wcscmp(name, L".") == 0 || std::wcscmp(name, L"..") == 0) continue;
    std::string path = base;
    if (!baseHasSeparator) path += '\\';
    path += Utf8Of(name);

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
    if (std::wcscmp(PathFindExtensionW(name), wideExtension.get()) == 0) {
      files.push_back(std::move(path));
    }
  } while (FindNextFileW(listing.get(), &entry));
}

// Points the loaded shortcut at the program under newFolder when its target is one of
// the browser's programs under oldFolder; true when it did.
bool RepointShortcut(IShellLinkW* link, const char* target, const char* newFolder,
                     const char* oldFolder) {
  for (const char* program : kShortcutTargetNames) {
    char candidate[platform::kPathBuffer] = {};
    if (!platform::CombinePath(candidate, sizeof(candidate), oldFolder, program)) continue;
    if (!EqualsIgnoringAsciiCase(target, candidate)) continue;

    char newTarget[platform::kPathBuffer] = {};
    if (!platform::CombinePath(newTarget, sizeof(newTarget), newFolder, program)) return false;
    if (FAILED(link->SetPath(WideText(newTarget).get()))) return false;
    // The loader is started from wherever the shortcut says; its folder and icon stay.
    if (EqualsIgnoringAsciiCase(program, kLoaderProgram)) return true;

    char programFolder[platform::kPathBuffer] = {};
    std::memcpy(programFolder, newTarget, sizeof(programFolder));
    platform::RemoveFileSpec(programFolder);
    link->SetWorkingDirectory(WideText(programFolder).get());

    wchar_t wideIcon[MAX_PATH] = {};
    int iconIndex = 0;
    if (FAILED(link->GetIconLocation(wideIcon, MAX_PATH, &iconIndex))) return true;
    char icon[platform::kPathBuffer] = {};
    if (!platform::StoreUtf8(wideIcon, icon, sizeof(icon))) return true;
    const char* lastSeparator = nullptr;
    for (const char* p = icon; *p != '\0'; p = platform::NextChar(p)) {
      if (*p == '\\') lastSeparator = p;
    }
    if (lastSeparator != nullptr) {
      char newIcon[platform::kPathBuffer] = {};
      if (platform::CombinePath(newIcon, sizeof(newIcon), programFolder, lastSeparator + 1)) {
        std::memcpy(icon, newIcon, sizeof(icon));
      }
    }
    link->SetIconLocation(WideText(icon).get(), iconIndex);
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
  const WideText widePath(shortcutPath);
  if (!widePath.valid()) return;

  ComRef<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_ALL, IID_IShellLinkW, link.out()))) {
    return;
  }
  ComRef<IPersistFile> file;
  if (FAILED(link->QueryInterface(IID_IPersistFile, file.out()))) return;
  if (FAILED(file->Load(widePath.get(), STGM_READ))) return;

  wchar_t wideTarget[MAX_PATH] = {};
  if (FAILED(link->GetPath(wideTarget, MAX_PATH, nullptr, 0))) return;
  const std::string target = Utf8Of(wideTarget);

  // Only a shortcut that was changed is written back: the shell's save does not keep every
  // field of every shortcut, and other programs' shortcuts must stay as they are.
  if (!RepointShortcut(link.get(), target.c_str(), newFolder, oldFolder)) return;
  file->Save(widePath.get(), TRUE);
}

void RepairShortcuts(const char* newFolder, const char* oldFolder) {
  ComApartment com;
  for (const ShortcutFolder& entry : kShortcutFolders) {
    wchar_t wideFolder[MAX_PATH] = {};
    if (!SHGetSpecialFolderPathW(nullptr, wideFolder, entry.csidl, FALSE)) continue;
    char folder[platform::kPathBuffer] = {};
    if (!platform::StoreUtf8(wideFolder, folder, sizeof(folder))) continue;
    if (entry.subpath != nullptr) {
      char joined[platform::kPathBuffer] = {};
      if (!platform::CombinePath(joined, sizeof(joined), folder, entry.subpath)) continue;
      std::memcpy(folder, joined, sizeof(folder));
    }
    if (!platform::AddBackslash(folder, sizeof(folder))) continue;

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
  wchar_t rule[platform::kPathBuffer] = {};
  GetPrivateProfileStringW(WideText(contract::kAnswerSection).get(),
                           WideText(contract::kShortcutRuleKey).get(), L"", rule,
                           platform::kPathBuffer, WideText(answerFilePath).get());
  std::string newFolder;
  std::string oldFolder;
  if (!ParseShortcutRepairRule(Utf8Of(rule).c_str(), newFolder, oldFolder)) return;
  RepairShortcuts(newFolder.c_str(), oldFolder.c_str());
}

}  // namespace postinstall
