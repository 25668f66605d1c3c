// C++ run-time pieces that only the shipped stub links: small replacements for library
// parts that would otherwise bring large code into every installer.
#include <windows.h>

#include <exception>

namespace {

// Ends the process at once with `code`. Unlike abort(), it shows no message box: a
// silent installation must never wait for a click.
[[noreturn]] void EndProcess(UINT code) {
  ::TerminateProcess(::GetCurrentProcess(), code);
  ::ExitProcess(code);
}

}  // namespace

namespace __gnu_cxx {

// The library's handler demangles the type name of an escaped exception for a message
// on standard error, which a GUI program does not have; its demangler alone is 46 KB.
void __verbose_terminate_handler() { EndProcess(3); }

}  // namespace __gnu_cxx
