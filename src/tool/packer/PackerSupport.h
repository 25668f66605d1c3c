// What the packer's jobs share: the refusal and the failure that names its path, the
// stream's cap, and the upper-casing that orders names and tells their kinds.
#pragma once

#include <cstdint>
#include <string>

#include "package/PackageFormat.h"
#include "packer/Packer.h"
#include "platform/result.h"

namespace packer {

// The names every job of the packer uses.
using package::kChunkCount;
using package::kEntrySize;
using package::kPrefixSize;
using package::kPropsSize;
using platform::FailureRecord;
using platform::Result;

// The unpacked stream and the package, each with the 136-byte prefix in front in the
// engine's buffer, must stay within 32 bits.
constexpr std::uint64_t kMaxStream = 0xFFFFFFFFull - kPrefixSize;

inline platform::Result Refused(const char* what) {
  return platform::Result::Failure(kErrorRefused, what);
}

inline platform::Result Fail(const platform::Result& failure, platform::FailureRecord& record,
                             const std::string& path) {
  record.path = path;
  return failure;
}

inline char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace packer
