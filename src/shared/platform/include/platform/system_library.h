// Libraries outside the KnownDLLs are loaded by full path from the System32 folder only,
// so that a DLL planted beside the stub (often the user's download folder) is never used.
#pragma once

namespace platform {

class SystemLibrary {
 public:
  SystemLibrary() = default;
  ~SystemLibrary();
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;

  // name is a bare file name such as "wininet.dll". False when it cannot be loaded.
  bool Load(const char* name);
  bool IsLoaded() const { return module_ != nullptr; }
  // The address of an exported function, or null.
  void* Symbol(const char* name) const;

 private:
  void* module_ = nullptr;
};

}  // namespace platform
