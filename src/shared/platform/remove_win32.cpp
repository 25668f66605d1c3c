// Removal of a folder tree that never reaches outside it. Each entry is opened without
// following a reparse point, and what it is (file, folder, link) is read from that handle;
// a folder's handle stays open, without delete sharing, while its entries are removed,
// so that its name cannot be swapped for a link in the meantime. Deletion goes through
// the handle as well. Paths are wide and carry the \\?\ prefix, so any length works.
// A folder is listed through its own handle too. The ntdll calls used exist from Windows
// XP on; they are resolved at run time (ntdll_win32.h) because the stub imports nothing
// from ntdll.
#include <windows.h>

#include <cstring>
#include <memory>
#include <new>

#include "ntdll_win32.h"
#include "platform/handles_win32.h"
#include "platform/platform.h"

namespace platform {

namespace {

constexpr std::size_t kWidePathMax = 32768;  // the system's limit for \\?\ paths
constexpr unsigned kMaxDepth = 1024;         // keeps the recursion's stack use bounded
constexpr int kFileBasicInformation = 4;
constexpr LONG kStatusCannotDelete = static_cast<LONG>(0xC0000121);

struct FileBasicInformation {
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  ULONG fileAttributes;
};

// What one removal shares across its levels: the path being worked on (grown and cut
// back as the walk goes down and up) and room for one listed entry, so that a level of
// the recursion costs little stack.
struct Removal {
  std::unique_ptr<wchar_t[]> path;
  std::size_t length = 0;
  // One entry of a listing: the fixed part and a name of up to 255 characters and more.
  alignas(8) unsigned char listed[sizeof(nt::DirectoryInformation) + 1024];
  nt::Calls calls;

  bool Append(const wchar_t* text) { return Append(text, std::wcslen(text)); }
  bool Append(const wchar_t* text, std::size_t add) {
    if (add >= kWidePathMax - length) {
      ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    std::memcpy(path.get() + length, text, add * sizeof(wchar_t));
    length += add;
    path[length] = L'\0';
    return true;
  }
  void CutTo(std::size_t keep) {
    length = keep;
    path[keep] = L'\0';
  }
  bool Fail(LONG status) const { return calls.Fail(status); }
};

bool IsLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool IsPlainFolder(DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !IsLink(attributes);
}

// Marks the opened entry for deletion; it goes when the handle is closed. A read-only
// file is made writable first, through the same handle.
bool DeleteThroughHandle(Removal& removal, HANDLE entry, DWORD attributes) {
  nt::IoStatus io = {};
  nt::DispositionInformation disposition = {TRUE};
  LONG status = removal.calls.setInformation(entry, &io, &disposition, sizeof(disposition),
                                             nt::kDispositionInformationClass);
  if (status == kStatusCannotDelete && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FileBasicInformation basic = {};
    basic.fileAttributes = attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.fileAttributes == 0) basic.fileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (removal.calls.setInformation(entry, &io, &basic, sizeof(basic), kFileBasicInformation) >=
        0) {
      status = removal.calls.setInformation(entry, &io, &disposition, sizeof(disposition),
                                            nt::kDispositionInformationClass);
    }
  }
  return status >= 0 || removal.Fail(status);
}

bool RemoveEntry(Removal& removal, DWORD listedAttributes, unsigned depth);

// Removes everything in the folder open as `folder`, listed through that handle one entry
// at a time; the removal's path names the folder. It goes on past a failed entry, and the
// last error is then the first failure's.
bool RemoveEntries(Removal& removal, HANDLE folder, unsigned depth) {
  const std::size_t folderLength = removal.length;
  DWORD first = ERROR_SUCCESS;
  const auto failed = [&first] {
    const DWORD error = ::GetLastError();
    if (first == ERROR_SUCCESS) first = error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
  };
  bool restart = true;
  for (;;) {
    nt::IoStatus io = {};
    const LONG status = removal.calls.queryDirectory(
        folder, nullptr, nullptr, nullptr, &io, removal.listed, sizeof(removal.listed),
        nt::kDirectoryInformationClass, TRUE, nullptr, restart ? TRUE : FALSE);
    restart = false;
    if (status == nt::kStatusNoMoreFiles) break;
    if (status < 0) {
      removal.Fail(status);
      failed();
      break;
    }
    const auto* entry = reinterpret_cast<const nt::DirectoryInformation*>(removal.listed);
    const std::size_t nameLength = entry->fileNameLength / sizeof(WCHAR);
    const WCHAR* name = entry->fileName;
    if ((nameLength == 1 && name[0] == L'.') ||
        (nameLength == 2 && name[0] == L'.' && name[1] == L'.')) {
      continue;
    }
    const DWORD listed = entry->fileAttributes;
    if (!removal.Append(L"\\", 1) || !removal.Append(name, nameLength) ||
        !RemoveEntry(removal, listed, depth + 1)) {
      failed();
    }
    removal.CutTo(folderLength);
  }
  if (first == ERROR_SUCCESS) return true;
  ::SetLastError(first);
  return false;
}

bool RemoveEntry(Removal& removal, DWORD listedAttributes, unsigned depth) {
  if (depth > kMaxDepth) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  // No delete sharing: while this handle is open the entry cannot be renamed or replaced.
  UniqueHandle entry(::CreateFileW(
      removal.path.get(),
      DELETE | FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE,
      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!entry.valid()) {
    // Below the top, an entry that is gone already (removed by someone else meanwhile) is
    // no failure.
    const DWORD error = ::GetLastError();
    return depth > 0 && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
  }
  nt::BasicInformation info = {};
  nt::IoStatus io = {};
  const LONG status = removal.calls.queryInformation(entry.get(), &io, &info, sizeof(info),
                                                     nt::kBasicInformationClass);
  if (status < 0) return removal.Fail(status);
  const DWORD attributes = info.fileAttributes;
  if (IsLink(listedAttributes) && !IsLink(attributes)) {
    // Listed as a link but opened as something else: either it was swapped since the
    // listing, or the system resolved the link while opening it (Wine does so). Neither
    // is ours to enter or delete.
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (IsPlainFolder(attributes) && !RemoveEntries(removal, entry.get(), depth)) return false;
  return DeleteThroughHandle(removal, entry.get(), attributes);
}

// The absolute \\?\ form of a UTF-8 path. Refuses a drive or
// share root.
bool PrepareRoot(const char* path, Removal& removal) {
  const int wideLength = ::MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
  if (wideLength <= 0 || static_cast<std::size_t>(wideLength) > kWidePathMax) return false;
  std::unique_ptr<wchar_t[]> wide(new (std::nothrow) wchar_t[static_cast<std::size_t>(wideLength)]);
  std::unique_ptr<wchar_t[]> full(new (std::nothrow) wchar_t[kWidePathMax]);
  removal.path.reset(new (std::nothrow) wchar_t[kWidePathMax]);
  if (!wide || !full || !removal.path) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  ::MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.get(), wideLength);
  const DWORD fullLength = ::GetFullPathNameW(wide.get(), kWidePathMax, full.get(), nullptr);
  if (fullLength == 0 || fullLength >= kWidePathMax) return false;
  std::size_t end = fullLength;
  while (end > 0 && (full[end - 1] == L'\\' || full[end - 1] == L'/')) --end;
  full[end] = L'\0';
  const wchar_t* rest = full.get();
  removal.CutTo(0);
  bool ok = true;
  if (std::wcsncmp(rest, L"\\\\?\\", 4) == 0 || std::wcsncmp(rest, L"\\\\.\\", 4) == 0) {
    ok = removal.Append(rest);
  } else if (rest[0] == L'\\' && rest[1] == L'\\') {
    ok = removal.Append(L"\\\\?\\UNC\\") && removal.Append(rest + 2);
  } else {
    ok = removal.Append(L"\\\\?\\") && removal.Append(rest);
  }
  if (!ok) return false;
  // A root has no separator behind its drive or share part.
  const wchar_t* tail = std::wcsrchr(removal.path.get() + 4, L'\\');
  const bool isRoot = end <= 2 || tail == nullptr ||
                      (std::wcsncmp(removal.path.get(), L"\\\\?\\UNC\\", 8) == 0 &&
                       tail <= std::wcschr(removal.path.get() + 8, L'\\'));
  if (isRoot) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool RemoveTreeAt(const char* path) {
  if (path == nullptr || path[0] == '\0') {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  Removal removal;
  if (!nt::Resolve(removal.calls)) return false;
  if (!PrepareRoot(path, removal)) return false;
  const DWORD listed = ::GetFileAttributesW(removal.path.get());
  if (listed == INVALID_FILE_ATTRIBUTES) return false;
  return RemoveEntry(removal, listed, 0);
}

}  // namespace

Result RemoveTree(const char* path) {
  if (RemoveTreeAt(path)) return Success();
  return LastErrorResult("Removing a folder tree");
}

}  // namespace platform
