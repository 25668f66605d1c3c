// One guard for code whose failure must become a result: thread entry points, WinMain
// and steps that end early on a failure. Where the build has exceptions (the tool, the
// unit tests, the native build), whatever escapes `f` yields `onFailure`; the stub is
// built without exceptions, and there `f` is simply called.
#pragma once

#include <utility>

namespace platform {

template <class F, class R>
R GuardedCall(F&& f, R onFailure) {
#if defined(__cpp_exceptions)
  try {
    return std::forward<F>(f)();
  } catch (...) {
    return onFailure;
  }
#else
  (void)onFailure;
  return std::forward<F>(f)();
#endif
}

}  // namespace platform
