// Win32 side of the careful file operations. Folders and files below the trusted prefix
// are created relative to the opened folder above them (NtCreateFile with a root
// directory), each name opened as itself when it is a reparse point and refused then, so
// that a junction or symbolic link planted in a fresh folder is never written through.
// Reads refuse reparse points and anything that is not a disk file. The ntdll calls
// exist from Windows XP on; they are resolved at run time because the stub imports
// nothing from ntdll.
#include <windows.h>

#include <cstring>
#include <string>
#include <utility>

#include "ntdll_win32.h"
#include "platform/handles_win32.h"
#include "platform/paths.h"
#include "platform/safe_files.h"
#include "platform/wide_win32.h"

namespace platform {

bool ExaminePath(const char* path, PathKind& kind) {
  // A path that is no UTF-8 is no name to look up, not a missing one.
  const WideText wide(path);
  if (!wide.valid()) {
    ::SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  const DWORD attributes = ::GetFileAttributesW(wide.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      kind = PathKind::kMissing;
      return true;
    }
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    kind = PathKind::kLink;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    kind = PathKind::kFolder;
  } else {
    kind = PathKind::kFile;
  }
  return true;
}

bool ExamineTarget(const char* path, PathKind& kind) {
  HANDLE h = ::CreateFileW(WideText(path).get(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    kind = PathKind::kMissing;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  const bool known = disk && ::GetFileInformationByHandle(h, &info) != FALSE;
  ::CloseHandle(h);
  kind = !known                                                    ? PathKind::kOther
         : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? PathKind::kFolder
                                                                   : PathKind::kFile;
  return true;
}

bool OpenRegularForRead(File& file, const char* path, FileIdentity& identity) {
  file.Close();
  HANDLE h = ::CreateFileW(WideText(path).get(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  file.Adopt(reinterpret_cast<std::intptr_t>(h));
  BY_HANDLE_FILE_INFORMATION info;
  if (::GetFileType(h) != FILE_TYPE_DISK) {
    file.Close();
    ::SetLastError(ERROR_BAD_FILE_TYPE);
    return false;
  }
  if (::GetFileInformationByHandle(h, &info) == FALSE) {
    const DWORD error = ::GetLastError();
    file.Close();
    ::SetLastError(error);
    return false;
  }
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    file.Close();
    ::SetLastError((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                       ? kErrorStoppedOnSymlink
                       : ERROR_ACCESS_DENIED);
    return false;
  }
  identity = FileIdentity{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow, true};
  return true;
}

bool CreateTemporaryBeside(File& file, const char* path, std::string& created) {
  file.Close();
  static volatile LONG counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = std::string(path) + "." +
                                  std::to_string(::GetCurrentProcessId()) + "-" +
                                  std::to_string(::InterlockedIncrement(&counter)) + ".tmp";
    HANDLE h = ::CreateFileW(WideText(candidate.c_str()).get(), GENERIC_READ | GENERIC_WRITE, 0,
                             nullptr, CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      created = candidate;
      file.Adopt(reinterpret_cast<std::intptr_t>(h));
      return true;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

bool MoveIntoPlace(const char* from, const char* to) {
  return ::MoveFileExW(WideText(from).get(), WideText(to).get(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

namespace {

using nt::CountedWideText;
using nt::IoStatus;
using nt::ObjectAttributes;
using nt::RenameInformation;

constexpr ULONG kObjectCaseInsensitive = 0x40;
constexpr ULONG kDispositionOpen = 1;
constexpr ULONG kDispositionCreate = 2;
constexpr ULONG kDispositionOpenIf = 3;
constexpr ULONG kOptionDirectoryFile = 0x1;
constexpr ULONG kOptionSynchronousIo = 0x20;
constexpr ULONG kOptionNonDirectoryFile = 0x40;
constexpr ULONG kOptionBackupIntent = 0x4000;
constexpr ULONG kOptionOpenReparsePoint = 0x200000;
constexpr int kFileRenameInformationClass = 10;
constexpr LONG kStatusNoSuchFile = static_cast<LONG>(0xC000000F);
constexpr LONG kStatusNameCollision = static_cast<LONG>(0xC0000035);
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr std::size_t kLongestName = 255;

using Ntdll = nt::Calls;

// A name the system would read differently through a path: "." and "..", a stream
// suffix, and the trailing dots and blanks that a path lookup drops.
bool UsableName(const char* name, std::size_t length) {
  if (length == 0 || (length == 1 && name[0] == '.') ||
      (length == 2 && name[0] == '.' && name[1] == '.')) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // Wildcards would also make the listing below match other names.
  for (std::size_t i = 0; i < length; ++i) {
    if (std::strchr(":*?\"<>|", name[i]) != nullptr) {
      ::SetLastError(ERROR_INVALID_NAME);
      return false;
    }
  }
  if (name[length - 1] == '.' || name[length - 1] == ' ') {
    ::SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  return true;
}

// `name` (UTF-8) as the wide text the system calls take.
struct WideName {
  wchar_t text[kLongestName + 1];
  CountedWideText counted;
};

bool ToWide(const char* name, std::size_t length, WideName& wide) {
  if (!UsableName(name, length)) return false;
  const int wideLength =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, static_cast<int>(length),
                            wide.text, static_cast<int>(kLongestName));
  if (wideLength <= 0) {
    ::SetLastError(::GetLastError() == ERROR_INSUFFICIENT_BUFFER ? ERROR_FILENAME_EXCED_RANGE
                                                                 : ERROR_INVALID_NAME);
    return false;
  }
  const auto bytes = static_cast<USHORT>(wideLength * sizeof(wchar_t));
  wide.counted = {bytes, bytes, wide.text};
  return true;
}

// Whether the folder open as `parent` lists `name` as a reparse point. Some systems (Wine
// among them) resolve a link even when asked to open it as itself, but still list it as
// what it is. A handle's first listing fixes its name pattern, so each folder handle is
// asked once (see FolderWalkSteps).
bool ListedAsLink(const Ntdll& nt, HANDLE parent, WideName& name, bool& link) {
  link = false;
  alignas(8) unsigned char listed[sizeof(nt::DirectoryInformation) + 2 * (kLongestName + 1)];
  IoStatus io = {};
  const LONG status =
      nt.queryDirectory(parent, nullptr, nullptr, nullptr, &io, listed, sizeof(listed),
                        nt::kDirectoryInformationClass, TRUE, &name.counted, TRUE);
  if (status == kStatusNoSuchFile || status == nt::kStatusNoMoreFiles) return true;
  if (status < 0) return nt.Fail(status);
  const auto* entry = reinterpret_cast<const nt::DirectoryInformation*>(listed);
  link = (entry->fileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  return true;
}

// Refuses `name` when the folder open as `parent` lists it as a reparse point.
bool RefuseListedLink(const Ntdll& nt, HANDLE parent, WideName& name) {
  bool link = false;
  if (!ListedAsLink(nt, parent, name, link)) return false;
  if (!link) return true;
  ::SetLastError(kErrorStoppedOnSymlink);
  return false;
}

// Opens or creates `name` in the folder open as `parent`, as itself when it is a reparse
// point (the caller refuses it then, or has listed it).
bool OpenIn(const Ntdll& nt, HANDLE parent, WideName& wide, ACCESS_MASK access, ULONG share,
            ULONG disposition, ULONG options, UniqueHandle& opened) {
  ObjectAttributes attributes = {sizeof(ObjectAttributes), parent,  &wide.counted,
                                 kObjectCaseInsensitive,   nullptr, nullptr};
  IoStatus io = {};
  HANDLE handle = nullptr;
  const LONG status = nt.createFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      disposition, options | kOptionSynchronousIo | kOptionOpenReparsePoint, nullptr, 0);
  if (status < 0) return nt.Fail(status);
  opened.Reset(handle);
  return true;
}

// Creates `name` new in the folder open as `parent`. A creation never opens what is
// already there, so it cannot go through a link planted under that name; the name being
// taken is not an error here (`taken`): the caller then examines what is there.
bool CreateNewIn(const Ntdll& nt, HANDLE parent, WideName& wide, ACCESS_MASK access, ULONG share,
                 ULONG options, UniqueHandle& created, bool& taken) {
  ObjectAttributes attributes = {sizeof(ObjectAttributes), parent,  &wide.counted,
                                 kObjectCaseInsensitive,   nullptr, nullptr};
  IoStatus io = {};
  HANDLE handle = nullptr;
  const LONG status = nt.createFile(
      &handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share,
      kDispositionCreate, options | kOptionSynchronousIo | kOptionOpenReparsePoint, nullptr, 0);
  taken = status == kStatusNameCollision;
  if (status < 0) return nt.Fail(status);
  created.Reset(handle);
  return true;
}

// The attributes of an opened entry; false (last error set) when they cannot be read.
bool AttributesOf(const Ntdll& nt, HANDLE entry, DWORD& attributes) {
  nt::BasicInformation info = {};
  IoStatus io = {};
  const LONG status =
      nt.queryInformation(entry, &io, &info, sizeof(info), nt::kBasicInformationClass);
  if (status < 0) return nt.Fail(status);
  attributes = info.fileAttributes;
  return true;
}

// The trusted prefix, opened by path as the caller gave it; the current folder when empty.
bool OpenTrusted(const char* path, std::size_t trustedLength, UniqueHandle& folder) {
  const std::string prefix =
      trustedLength == 0 ? std::string(".") : std::string(path, trustedLength);
  folder.Reset(::CreateFileW(WideText(prefix.c_str()).get(),
                             FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder.valid();
}

}  // namespace

// The walk below a trusted folder, from the folders a FolderWalk holds.
struct FolderWalkSteps {
  static HANDLE HandleOf(const FolderWalk::Level& level) {
    return reinterpret_cast<HANDLE>(level.handle);
  }

  // Closes the folders from `depth` on.
  static void Truncate(FolderWalk& walk, std::size_t depth) {
    while (walk.levels_.size() > depth) {
      ::CloseHandle(HandleOf(walk.levels_.back()));
      walk.levels_.pop_back();
    }
  }

  // Refuses `name` when the folder of `level` lists it as a reparse point. A handle's
  // first listing fixes its name pattern, so a folder that has been asked once is opened
  // again (from its handle, by no name) for the next listing.
  static bool RefuseListedLinkIn(const Ntdll& nt, FolderWalk::Level& level, WideName& name) {
    if (!level.listed) {
      level.listed = true;
      return RefuseListedLink(nt, HandleOf(level), name);
    }
    WideName itself = {};
    itself.counted = {0, 0, itself.text};
    UniqueHandle again;
    if (!OpenIn(nt, HandleOf(level), itself, FILE_LIST_DIRECTORY | FILE_TRAVERSE, kShareAll,
                kDispositionOpen, kOptionDirectoryFile | kOptionBackupIntent, again)) {
      return false;
    }
    return RefuseListedLink(nt, again.get(), name);
  }

  // Walks the folders of `path` after the trusted prefix, creating them when asked;
  // `depth` receives how many folders of the walk lead to the last one, the prefix
  // counted, and `leaf` and `leafLength` what follows the last separator.
  static bool Walk(FolderWalk& walk, const Ntdll& nt, const char* path, std::size_t trustedLength,
                   bool create, std::size_t& depth, const char*& leaf, std::size_t& leafLength) {
    const std::string prefix(path, trustedLength);
    if (walk.levels_.empty() || walk.prefix_ != prefix) {
      walk.Forget();
      UniqueHandle trusted;
      if (!OpenTrusted(path, trustedLength, trusted)) return false;
      walk.prefix_ = prefix;
      walk.levels_.push_back(FolderWalk::Level{reinterpret_cast<std::intptr_t>(trusted.Release()),
                                               std::string(), false});
    }
    const char* start = path + trustedLength;
    depth = 1;
    walk.created_ = {};
    for (;;) {
      const char* end = FindSeparator(start);
      const auto length = static_cast<std::size_t>(end - start);
      if (*end == '\0') {
        leaf = start;
        leafLength = length;
        return true;
      }
      const char* name = start;
      start = end + 1;
      if (length == 0) continue;
      if (depth < walk.levels_.size() && walk.levels_[depth].name.size() == length &&
          std::memcmp(walk.levels_[depth].name.data(), name, length) == 0) {
        ++depth;
        continue;
      }
      Truncate(walk, depth);
      FolderWalk::Level& parent = walk.levels_[depth - 1];
      WideName wide;
      UniqueHandle next;
      if (!ToWide(name, length, wide)) return false;
      constexpr ACCESS_MASK kFolderAccess =
          FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
      constexpr ULONG kFolderOptions = kOptionDirectoryFile | kOptionBackupIntent;
      // A folder this walk creates is its own: nothing to list, nothing to examine.
      bool taken = !create;
      if (create && CreateNewIn(nt, HandleOf(parent), wide, kFolderAccess, kShareAll,
                                kFolderOptions, next, taken)) {
        const auto at = static_cast<std::size_t>(name - path);
        if (walk.created_.from == walk.created_.end) walk.created_.from = at;
        walk.created_.end = at + length + 1;
      } else if (!taken) {
        return false;
      } else {
        // Something is there: opened only once the listing shows it is no link.
        if (!RefuseListedLinkIn(nt, parent, wide) ||
            !OpenIn(nt, HandleOf(parent), wide, kFolderAccess, kShareAll, kDispositionOpen,
                    kFolderOptions, next)) {
          return false;
        }
        DWORD attributes = 0;
        if (!AttributesOf(nt, next.get(), attributes)) return false;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          ::SetLastError(kErrorStoppedOnSymlink);
          return false;
        }
      }
      walk.levels_.push_back(FolderWalk::Level{reinterpret_cast<std::intptr_t>(next.Release()),
                                               std::string(name, length), false});
      ++depth;
    }
  }

  // The file of `path`, made new below the folders of the walk (see CreateNewFileBeneath).
  static bool CreateNewFile(File& file, const char* path, std::size_t trustedLength,
                            FolderWalk& walk) {
    file.Close();
    Ntdll nt;
    if (!nt::Resolve(nt)) return false;
    std::size_t depth = 0;
    const char* leaf = nullptr;
    std::size_t leafLength = 0;
    const HeldFolders::Folder* held =
        walk.held_ != nullptr ? walk.held_->Find(path, trustedLength) : nullptr;
    // A held folder's handle is shared: each file lists it afresh, as a folder that has
    // been listed once.
    FolderWalk::Level shared{held != nullptr ? held->handle : 0, std::string(), true};
    if (held != nullptr) {
      leaf = path + trustedLength + held->length;
      leafLength = std::strlen(leaf);
    } else if (!Walk(walk, nt, path, trustedLength, false, depth, leaf, leafLength)) {
      return false;
    }
    FolderWalk::Level& level = held != nullptr ? shared : walk.levels_[depth - 1];
    const HANDLE folder = HandleOf(level);
    WideName target;
    if (!ToWide(leaf, leafLength, target)) return false;
    // A free name, the common case, is created as the file itself: no listing, no rename.
    UniqueHandle created;
    bool taken = false;
    if (CreateNewIn(nt, folder, target, GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                    kOptionNonDirectoryFile, created, taken)) {
      file.Adopt(reinterpret_cast<std::intptr_t>(created.Release()));
      return true;
    }
    if (!taken || !RefuseListedLinkIn(nt, level, target)) return false;
    // Something is there: a new file under a name of its own, renamed over the entry. A
    // file there is replaced, never written through or deleted through (it may have other
    // names outside the tree, or be a link the system resolves); a folder there refuses
    // the rename. The new name needs no listing: creating only never opens what is
    // already there.
    static volatile LONG counter = 0;
    for (int attempt = 0;; ++attempt) {
      const std::string name = "~" + std::to_string(::GetCurrentProcessId()) + "-" +
                               std::to_string(::InterlockedIncrement(&counter)) + ".new";
      WideName wide;
      taken = false;
      if (ToWide(name.c_str(), name.size(), wide) &&
          CreateNewIn(nt, folder, wide, GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                      kOptionNonDirectoryFile, created, taken)) {
        break;
      }
      if (!taken || attempt == 100) return false;
    }
    alignas(8) unsigned char rename[sizeof(RenameInformation) + 2 * (kLongestName + 1)] = {};
    auto* request = reinterpret_cast<RenameInformation*>(rename);
    request->replaceIfExists = TRUE;
    request->rootDirectory = folder;
    request->fileNameLength = target.counted.length;
    std::memcpy(request->fileName, target.text, target.counted.length);
    IoStatus io = {};
    const LONG status =
        nt.setInformation(created.get(), &io, rename,
                          static_cast<ULONG>(sizeof(RenameInformation) + target.counted.length),
                          kFileRenameInformationClass);
    if (status < 0) {
      nt::DispositionInformation disposition = {TRUE};
      static_cast<void>(nt.setInformation(created.get(), &io, &disposition, sizeof(disposition),
                                          nt::kDispositionInformationClass));
      return nt.Fail(status);
    }
    file.Adopt(reinterpret_cast<std::intptr_t>(created.Release()));
    return true;
  }
};

bool HeldFolders::Duplicate(std::intptr_t folder, std::intptr_t& copy) {
  HANDLE duplicate = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (::DuplicateHandle(process, reinterpret_cast<HANDLE>(folder), process, &duplicate, 0, FALSE,
                        DUPLICATE_SAME_ACCESS) == FALSE) {
    return false;
  }
  copy = reinterpret_cast<std::intptr_t>(duplicate);
  return true;
}

void HeldFolders::Close(std::intptr_t folder) { ::CloseHandle(reinterpret_cast<HANDLE>(folder)); }

// Handles are not scarce on Windows; the bound keeps the lookups' table small.
std::size_t HeldFolders::Limit() { return 4096; }

void FolderWalk::Forget() {
  FolderWalkSteps::Truncate(*this, 0);
  prefix_.clear();
}

bool CreateFoldersBeneath(const char* path, std::size_t trustedLength, FolderWalk& walk) {
  Ntdll nt;
  if (!nt::Resolve(nt)) return false;
  std::size_t depth = 0;
  const char* leaf = nullptr;
  std::size_t leafLength = 0;
  return FolderWalkSteps::Walk(walk, nt, path, trustedLength, true, depth, leaf, leafLength);
}

bool CreateNewFileBeneath(File& file, const char* path, std::size_t trustedLength,
                          FolderWalk& walk) {
  return FolderWalkSteps::CreateNewFile(file, path, trustedLength, walk);
}

namespace {

// A few guards may live at once (a build's packages and its installer).
constexpr std::size_t kInterruptSlots = 4;
char gInterruptPaths[kInterruptSlots][kPathBuffer];
volatile LONG gInterruptArmed[kInterruptSlots] = {};
std::size_t gInterruptLive = 0;

BOOL WINAPI OnInterrupt(DWORD) {
  for (std::size_t i = 0; i < kInterruptSlots; ++i) {
    if (gInterruptArmed[i] != 0) ::DeleteFileW(WideText(gInterruptPaths[i]).get());
  }
  return FALSE;  // the default handler ends the process
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  std::size_t slot = 0;
  while (slot < kInterruptSlots && gInterruptArmed[slot] != 0) ++slot;
  if (slot == kInterruptSlots || path.size() >= sizeof(gInterruptPaths[slot])) return;
  std::memcpy(gInterruptPaths[slot], path.c_str(), path.size() + 1);
  slot_ = slot + 1;
  gInterruptArmed[slot] = 1;
  if (gInterruptLive++ == 0) ::SetConsoleCtrlHandler(OnInterrupt, TRUE);
}

RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ == 0) return;
  gInterruptArmed[slot_ - 1] = 0;
  if (--gInterruptLive == 0) ::SetConsoleCtrlHandler(OnInterrupt, FALSE);
}

}  // namespace platform
