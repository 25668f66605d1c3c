/*
 * Loads a library by its full path in the system folder and looks up its exports. The handle from
 * a successful Load stays until the destructor frees it.
 */
#include <windows.h>

#include <cstring>

#include "platform/paths.h"
#include "platform/system_library.h"

namespace platform {

SystemLibrary::~SystemLibrary() {
  if (module_ != nullptr) FreeLibrary(static_cast<HMODULE>(module_));
}

bool SystemLibrary::Load(const char* name) {
  // A second Load would overwrite a handle still to be freed; after a failed one, Load may be
  // tried again.
  if (module_ != nullptr || name == nullptr) return false;
  char path[MAX_PATH] = {};
  const UINT length = GetSystemDirectoryA(path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  const std::size_t nameLength = std::strlen(name);
  if (nameLength > MAX_PATH - 2 - length) return false;
  // With a length of 19, the backslash replaces the terminator at index 19 and the zero at 20 ends
  // the string for strcat.
  if (!EndsWithSeparator(path)) path[length] = '\\';
  std::strcat(path, name);
  // The altered search path makes the library's own dependencies resolve from System32 too.
  module_ = LoadLibraryExA(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  return module_ != nullptr;
}

void* SystemLibrary::Symbol(const char* name) const {
  if (module_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(module_), name));
}

}  // namespace platform
