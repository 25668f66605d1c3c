// The native file API's records and entry types that the removal and the link-safe
// creation both call (ntdll exports them, the MinGW headers declare them only in part).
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

}  // namespace nt
}  // namespace platform
