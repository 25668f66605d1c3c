// C++ run-time pieces that only the shipped stub links: small replacements for library
// parts that would otherwise bring large code into every installer.
#include <windows.h>

#include <cstdarg>
#include <cstddef>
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

// The C runtime's own formatting instead of mingw's standard-conforming printf, which the
// C++ library's headers always select and which brings 18 KB of conversions (floating
// point among them) into the stub. The stub formats only %s and %d, which both print
// alike; the system's routine is wrapped so that the text always ends with a zero byte
// and the result is the length that the whole text needs.
extern "C" int __cdecl __ms_vsnprintf(char* out, std::size_t size, const char* format,
                                      va_list arguments);
extern "C" int __cdecl __mingw_vsnprintf(char* out, std::size_t size, const char* format,
                                         va_list arguments) {
  return __ms_vsnprintf(out, size, format, arguments);
}
