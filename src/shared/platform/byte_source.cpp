/*
 * Checks a requested range against the source's size, then copies it from memory or gathers it
 * through repeated positioned file reads.
 */
#include "platform/byte_source.h"

#include <cstring>

namespace platform {

namespace {

// Subtracting avoids the wrap that offset + size could have: offset 8, size 5, total 10 fails, as
// 5 > 2.
bool InRange(std::uint64_t offset, std::size_t size, std::uint64_t total) {
  return offset <= total && size <= total - offset;
}

}  // namespace

Result MemorySource::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  if (!InRange(offset, size, bytes_.size())) {
    return Result::Failure(kErrorHandleEof, "Reading the package");
  }
  // An empty view's data may be null, which memcpy must not get even for zero bytes.
  if (size != 0) std::memcpy(buffer, bytes_.data() + offset, size);
  return Success();
}

Result FileRangeSource::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  // The last test refuses a start that wraps past 64 bits.
  if (file_ == nullptr || !InRange(offset, size, size_) || offset_ + offset < offset_) {
    return Result::Failure(kErrorHandleEof, "Reading the package");
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  std::uint64_t at = offset_ + offset;
  // One call moves at most 32 bits' worth, and a file may give less than asked.
  while (size != 0) {
    const std::uint32_t ask = size > 0x40000000u ? 0x40000000u : static_cast<std::uint32_t>(size);
    std::uint32_t done = 0;
    if (!file_->ReadAt(at, out, ask, done)) {
      const ErrorCode error = GetLastErrorCode();
      // Keeps a failed read from carrying the success code.
      return Result::Failure(error != kErrorSuccess ? error : kErrorReadFault,
                             "Reading the package");
    }
    // Without this, a file that ends early would keep the loop running forever.
    if (done == 0) return Result::Failure(kErrorHandleEof, "Reading the package");
    out += done;
    at += done;
    size -= done;
  }
  return Success();
}

}  // namespace platform
