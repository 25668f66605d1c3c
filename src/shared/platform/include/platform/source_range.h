// A range of another ByteSource: a payload section of an installer, or the package behind
// its size word, read through the installer's own source without copying anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_source.h"
#include "platform/byte_view.h"
#include "platform/result.h"

namespace platform {

class SourceRange final : public ByteSource {
 public:
  SourceRange() = default;
  // `size` bytes from `offset` of `base`, which must outlive the range. A range that
  // reaches beyond the base is cut where the base ends.
  SourceRange(const ByteSource& base, std::uint64_t offset, std::uint64_t size);
  SourceRange(const SourceRange&) = default;
  SourceRange& operator=(const SourceRange&) = default;
  ~SourceRange() = default;

  std::uint64_t Size() const override { return size_; }
  Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override;
  ByteView InMemory() const override;
  bool empty() const { return size_ == 0; }
  // Where the range starts in its base.
  std::uint64_t Offset() const { return offset_; }

 private:
  const ByteSource* base_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace platform
