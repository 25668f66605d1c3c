// Win32 side of the careful file operations. Folders and files below the trusted prefix
// are created by path as the engine has always created them; reads refuse reparse points
// and anything that is not a disk file.
#include <windows.h>

#include <cstring>
#include <string>

#include "platform/paths.h"
#include "platform/safe_files.h"

namespace platform {

// A missing path counts as an answer, so the result is true with kMissing; false means the
// attributes could not be had for another reason, such as denied access, and kind is left
// untouched.
bool ExaminePath(const char* path, PathKind& kind) {
  const DWORD attributes = ::GetFileAttributesA(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      kind = PathKind::kMissing;
      return true;
    }
    return false;
  }
  // Tested before the folder flag, because a junction carries both and would otherwise pass as a
  // plain folder.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    kind = PathKind::kLink;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    kind = PathKind::kFolder;
  } else {
    kind = PathKind::kFile;
  }
  return true;
}

bool OpenRegularForRead(File& file, const char* path, FileIdentity& identity) {
  file.Close();
  HANDLE h = ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // From here the file owns the handle, so each refusal below only has to close the file.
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
  // FILE_FLAG_OPEN_REPARSE_POINT opened the link itself rather than its target, so the link's own
  // attributes show here.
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
  // A name already taken only costs one attempt, as the counter moves on. For path a.cab, process
  // 120 and count 7 the candidate is a.cab.120-7.tmp.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = std::string(path) + "." +
                                  std::to_string(::GetCurrentProcessId()) + "-" +
                                  std::to_string(::InterlockedIncrement(&counter)) + ".tmp";
    HANDLE h = ::CreateFileA(candidate.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             CREATE_NEW, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      created = candidate;
      file.Adopt(reinterpret_cast<std::intptr_t>(h));
      return true;
    }
    if (::GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

// MOVEFILE_COPY_ALLOWED is not given, so a file's move to another volume fails instead of turning
// into a copy.
bool MoveIntoPlace(const char* from, const char* to) {
  return ::MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE;
}

bool CreateFoldersBeneath(const char* path, std::size_t trustedLength) {
  char workArea[2048];
  std::size_t scan = trustedLength;
  for (;;) {
    while (IsSeparator(path[scan])) ++scan;
    scan = static_cast<std::size_t>(FindSeparator(path + scan) - path);
    if (path[scan] == '\0') return true;
    const std::size_t length = scan + 1;
    // One byte stays free for the terminator: 2047 characters fit, 2048 do not.
    if (length >= sizeof(workArea)) {
      ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
    std::memcpy(workArea, path, length);
    workArea[length] = '\0';
    if (::CreateDirectoryA(workArea, nullptr) == FALSE &&
        ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return false;
    }
    scan = length;
  }
}

bool CreateNewFileBeneath(File& file, const char* path, std::size_t) {
  return file.CreateAlways(path);
}

namespace {

// A few guards may live at once (a build's packages and its installer).
constexpr std::size_t kInterruptSlots = 4;
char gInterruptPaths[kInterruptSlots][2048];
volatile LONG gInterruptArmed[kInterruptSlots] = {};
std::size_t gInterruptLive = 0;

BOOL WINAPI OnInterrupt(DWORD) {
  for (std::size_t i = 0; i < kInterruptSlots; ++i) {
    if (gInterruptArmed[i] != 0) ::DeleteFileA(gInterruptPaths[i]);
  }
  return FALSE;  // the default handler ends the process
}

}  // namespace

RemoveOnInterrupt::RemoveOnInterrupt(const std::string& path) {
  std::size_t slot = 0;
  while (slot < kInterruptSlots && gInterruptArmed[slot] != 0) ++slot;
  if (slot == kInterruptSlots || path.size() >= sizeof(gInterruptPaths[slot])) return;
  std::memcpy(gInterruptPaths[slot], path.c_str(), path.size() + 1);
  // Kept one higher than the index, so that 0 can mean that no slot is held.
  slot_ = slot + 1;
  // Armed only after the path is complete, since the handler runs on another thread and may read
  // the slot at once.
  gInterruptArmed[slot] = 1;
  if (gInterruptLive++ == 0) ::SetConsoleCtrlHandler(OnInterrupt, TRUE);
}

// Disarms the slot without deleting the file; the handler goes with the last live guard.
RemoveOnInterrupt::~RemoveOnInterrupt() {
  if (slot_ == 0) return;
  gInterruptArmed[slot_ - 1] = 0;
  if (--gInterruptLive == 0) ::SetConsoleCtrlHandler(OnInterrupt, FALSE);
}

}  // namespace platform
