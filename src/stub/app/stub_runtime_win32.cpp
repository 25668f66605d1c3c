// C++ run-time pieces that only the shipped stub links: small replacements for library
// parts that would otherwise bring large code into every installer.
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>

#include "platform/emergency.h"

namespace {

// Ends the process at once with `code`. Unlike abort(), it shows no message box: a
// silent installation must never wait for a click.
[[noreturn]] void EndProcess(UINT code) {
  ::TerminateProcess(::GetCurrentProcess(), code);
  ::ExitProcess(code);
}

// What a standard container's failure does in the stub, which is built without
// exceptions: nothing can be unwound, so the process ends at once. Running out of memory
// is a failure of the run: the registered clean-up removes what the run created, then the
// process ends with the run's failure code. Any other library error, a fault of the
// program, ends it with 3 as abort() would. Where the stub's own code can check an
// allocation it uses new (std::nothrow) and gets a failure result instead.
constexpr UINT kRunFailedExit = 1;
constexpr UINT kLibraryErrorExit = 3;

// The thread that began the clean-up; 0 while none has.
std::atomic<DWORD> failingThread{0};

[[noreturn]] void EndFailedRun() {
  const DWORD self = ::GetCurrentThreadId();
  DWORD first = 0;
  if (failingThread.compare_exchange_strong(first, self)) {
    platform::RunEmergencyCleanup();
    EndProcess(kRunFailedExit);
  }
  // Another thread is cleaning up and ends the process when done: ending it here would
  // cut its clean-up short. A failure inside the clean-up itself ends it at once.
  while (first != self) ::Sleep(INFINITE);
  EndProcess(kRunFailedExit);
}

}  // namespace

// The library's throwing paths. Defining every one of them here keeps its exception
// objects, and with them the copy-on-write string and the unwinder, out of the stub.
namespace std {

void __throw_bad_alloc() { EndFailedRun(); }
void __throw_bad_array_new_length() { EndFailedRun(); }
void __throw_length_error(const char*) { EndFailedRun(); }
void __throw_bad_exception() { EndProcess(kLibraryErrorExit); }
void __throw_bad_cast() { EndProcess(kLibraryErrorExit); }
void __throw_bad_typeid() { EndProcess(kLibraryErrorExit); }
void __throw_logic_error(const char*) { EndProcess(kLibraryErrorExit); }
void __throw_domain_error(const char*) { EndProcess(kLibraryErrorExit); }
void __throw_invalid_argument(const char*) { EndProcess(kLibraryErrorExit); }
void __throw_out_of_range(const char*) { EndProcess(kLibraryErrorExit); }
void __throw_out_of_range_fmt(const char*, ...) { EndProcess(kLibraryErrorExit); }
void __throw_runtime_error(const char*) { EndProcess(kLibraryErrorExit); }
void __throw_range_error(const char*) { EndProcess(kLibraryErrorExit); }
void __throw_overflow_error(const char*) { EndProcess(kLibraryErrorExit); }
void __throw_underflow_error(const char*) { EndProcess(kLibraryErrorExit); }

// The strings' members, instantiated here without exceptions and one section each, so
// that the link keeps only those the stub calls; the library's own copies are whole
// objects of 33 KB each, with their unwind tables.
template class basic_string<char>;
template class basic_string<wchar_t>;

}  // namespace std

// The allocation functions: the library's throw bad_alloc or catch it. The nothrow forms
// return null on failure; the others end the run as above.
void* operator new(std::size_t size) {
  void* block = std::malloc(size != 0 ? size : 1);
  if (block == nullptr) std::__throw_bad_alloc();
  return block;
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size != 0 ? size : 1);
}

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
