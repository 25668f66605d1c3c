// The stub's entry point: a GUI-subsystem program that opens no window.
#include <windows.h>

#include <string>

#include "app/EntryPoint.h"
#include "platform/wide_win32.h"

namespace {

// Installers run from download folders, where a DLL planted under a system library's
// name would otherwise be found first. Restrict the loader to System32 where the
// system supports it (the call does not exist on Windows XP, so resolve it).
void RestrictDllSearchToSystem32() {
  using SetDefaultDllDirectoriesFn = BOOL(WINAPI*)(DWORD);
  constexpr DWORD kLoadLibrarySearchSystem32 = 0x00000800;
  HMODULE kernel = ::GetModuleHandleA("kernel32.dll");
  if (kernel == nullptr) return;
  auto raw = reinterpret_cast<void (*)()>(::GetProcAddress(kernel, "SetDefaultDllDirectories"));
  if (raw == nullptr) return;
  auto setDefaultDllDirectories = reinterpret_cast<SetDefaultDllDirectoriesFn>(raw);
  setDefaultDllDirectories(kLoadLibrarySearchSystem32);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  RestrictDllSearchToSystem32();
  // The wide command line, as UTF-8: a path outside the ANSI code page stays whole.
  const std::string commandLine = platform::Utf8Of(::GetCommandLineW());
  return app::RunEntryPoint(commandLine.c_str());
}
