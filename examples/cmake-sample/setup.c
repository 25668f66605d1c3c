/* The sample's setup program. The stub starts it as soon as the installer side is
   unpacked, while the product is still coming: it waits for the stub's mutex, which says
   the product is complete, then copies the product's files into the folder its first
   argument names (default: %LOCALAPPDATA%\CMake Sample). Options such as the /S of a
   silent run start with a slash and are passed over. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int WaitForProduct(void) {
  for (int i = 0; i < 600; ++i) {
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "Ri3_DevoViredoviZur");
    if (mutex != NULL) {
      CloseHandle(mutex);
      return 1;
    }
    Sleep(100);
  }
  return 0;
}

/* The product folder: cv3_data beside our own folder install_data. */
static int ProductFolder(char* folder, size_t size) {
  char self[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 0;
  for (int up = 0; up < 2; ++up) {
    char* slash = strrchr(self, '\\');
    if (slash == NULL) return 0;
    *slash = '\0';
  }
  return snprintf(folder, size, "%s\\cv3_data", self) < (int)size;
}

int main(int argc, char** argv) {
  char from[MAX_PATH], to[MAX_PATH], pattern[MAX_PATH], source[MAX_PATH], target[MAX_PATH];
  const char* appdata = getenv("LOCALAPPDATA");
  const char* folder = NULL;
  for (int i = 1; i < argc && folder == NULL; ++i) {
    if (argv[i][0] != '/') folder = argv[i];
  }
  if (folder != NULL) {
    if (snprintf(to, sizeof to, "%s", folder) >= (int)sizeof to) return 1;
  } else if (appdata == NULL ||
             snprintf(to, sizeof to, "%s\\CMake Sample", appdata) >= (int)sizeof to) {
    return 1;
  }
  if (!WaitForProduct() || !ProductFolder(from, sizeof from)) return 1;
  CreateDirectoryA(to, NULL);
  if (snprintf(pattern, sizeof pattern, "%s\\*", from) >= (int)sizeof pattern) return 1;
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 1;
  int ok = 1;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    const int fits =
        snprintf(source, sizeof source, "%s\\%s", from, found.cFileName) < (int)sizeof source &&
        snprintf(target, sizeof target, "%s\\%s", to, found.cFileName) < (int)sizeof target;
    if (!fits || !CopyFileA(source, target, FALSE)) ok = 0;
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return ok ? 0 : 1;
}
