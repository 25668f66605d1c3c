// The native file API's records and entry types that the removal and the link-safe
// creation both call (ntdll exports them, the MinGW headers declare them only in part),
// and the one table of them, resolved once.
// Private to the platform library.
#pragma once

#include <windows.h>

namespace platform {
namespace nt {

struct CountedWideText {
  USHORT length;  // in bytes
  USHORT maximumLength;
  wchar_t* buffer;
};
struct IoStatus {
  union {
    LONG status;
    void* pointer;
  };
  ULONG_PTR information;
};
struct DispositionInformation {
  BOOLEAN deleteFile;
};
struct DirectoryInformation {
  ULONG nextEntryOffset;
  ULONG fileIndex;
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  LARGE_INTEGER endOfFile;
  LARGE_INTEGER allocationSize;
  ULONG fileAttributes;
  ULONG fileNameLength;  // in bytes
  WCHAR fileName[1];
};

// The attributes alone, without the volume's serial number that GetFileInformationByHandle
// also fetches (a round trip to the mount manager under Wine).
struct BasicInformation {
  LARGE_INTEGER creationTime;
  LARGE_INTEGER lastAccessTime;
  LARGE_INTEGER lastWriteTime;
  LARGE_INTEGER changeTime;
  ULONG fileAttributes;
};

constexpr int kDirectoryInformationClass = 1;
constexpr int kBasicInformationClass = 4;
constexpr int kDispositionInformationClass = 13;
constexpr LONG kStatusNoMoreFiles = static_cast<LONG>(0x80000006);

using SetInformationFileFn = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
using QueryInformationFileFn = LONG(WINAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
using QueryDirectoryFileFn = LONG(WINAPI*)(HANDLE, HANDLE, void*, void*, IoStatus*, void*, ULONG,
                                           int, BOOLEAN, CountedWideText*, BOOLEAN);
using StatusToDosErrorFn = ULONG(WINAPI*)(LONG);
using WriteFileFn = LONG(WINAPI*)(HANDLE, HANDLE, void*, void*, IoStatus*, const void*, ULONG,
                                  LARGE_INTEGER*, ULONG*);

struct ObjectAttributes {
  ULONG length;
  HANDLE rootDirectory;
  CountedWideText* objectName;
  ULONG attributes;
  void* securityDescriptor;
  void* securityQualityOfService;
};
struct RenameInformation {
  BOOLEAN replaceIfExists;
  HANDLE rootDirectory;
  ULONG fileNameLength;  // in bytes
  WCHAR fileName[1];
};
using CreateFileFn = LONG(WINAPI*)(HANDLE*, ACCESS_MASK, ObjectAttributes*, IoStatus*,
                                   LARGE_INTEGER*, ULONG, ULONG, ULONG, ULONG, void*, ULONG);

// The calls above, from the ntdll the process has loaded: all of them or none.
struct Calls {
  CreateFileFn createFile = nullptr;
  SetInformationFileFn setInformation = nullptr;
  QueryInformationFileFn queryInformation = nullptr;
  QueryDirectoryFileFn queryDirectory = nullptr;
  StatusToDosErrorFn toDosError = nullptr;
  WriteFileFn writeFile = nullptr;

  // Sets the last error for `status`; false, for the caller to return.
  bool Fail(LONG status) const {
    ::SetLastError(toDosError(status));
    return false;
  }
};

// Fills `calls` from the process's one look-up, made by the first caller. False, with the
// last error set (ERROR_PROC_NOT_FOUND when one of them is missing), when any is not found.
bool Resolve(Calls& calls);

}  // namespace nt
}  // namespace platform
