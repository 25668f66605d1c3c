// The one way the libraries report a failure: a Win32-numbered error code (the same
// numbers on every platform) and what failed. Only the modes and the tool turn a
// result into a message box or a console line.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using ErrorCode = std::uint32_t;

class [[nodiscard]] Result {
 public:
  // Success.
  constexpr Result() = default;
  // A failure; `what` is a static text naming the step ("Opening the stub"), never
  // freed and never composed at run time, so that a result costs no allocation.
  static constexpr Result Failure(ErrorCode code, const char* what) { return Result(code, what); }

  constexpr bool ok() const { return code_ == 0; }
  constexpr explicit operator bool() const { return ok(); }
  constexpr ErrorCode code() const { return code_; }
  // Null for success.
  constexpr const char* what() const { return what_; }

 private:
  constexpr Result(ErrorCode code, const char* what)
      : code_(code == 0 ? kUnknownFailure : code), what_(what) {}
  // A failure always carries a code: a system call that failed without saying why
  // reads as a generic failure (ERROR_GEN_FAILURE), never as success.
  static constexpr ErrorCode kUnknownFailure = 31;  // ERROR_GEN_FAILURE

  ErrorCode code_ = 0;
  const char* what_ = nullptr;
};

inline constexpr Result Success() { return Result(); }

// The item a failure concerns, for a caller whose message names it (the tool's): the step
// that fails fills it beside the Result it returns. The stub's libraries do not use it.
struct FailureRecord {
  std::string path;
};

}  // namespace platform
