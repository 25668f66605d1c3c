/*
 * Presents part of a byte source as a range with its own offsets. The constructor cuts the range
 * to what the base holds, and reads shift by the stored offset. The base is kept by pointer, so it
 * must outlive the range.
 */
#include "platform/source_range.h"

#include "platform/platform.h"

namespace platform {

SourceRange::SourceRange(const ByteSource& base, std::uint64_t offset, std::uint64_t size)
    : base_(&base), offset_(offset) {
  const std::uint64_t total = base.Size();
  if (offset > total) offset_ = total;
  // On a base of 100 bytes, offset 90 with size 50 leaves 10.
  size_ = size < total - offset_ ? size : total - offset_;
}

Result SourceRange::ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const {
  // Subtracting after the offset check avoids a sum that could wrap.
  if (base_ == nullptr || offset > size_ || size > size_ - offset) {
    return Result::Failure(kErrorHandleEof, "Reading the package");
  }
  return base_->ReadAt(offset_ + offset, buffer, size);
}

ByteView SourceRange::InMemory() const {
  if (base_ == nullptr) return ByteView();
  const ByteView whole = base_->InMemory();
  ByteView part;
  if (whole.empty() || offset_ > whole.size() ||
      !whole.Slice(static_cast<std::size_t>(offset_), static_cast<std::size_t>(size_), part)) {
    return ByteView();
  }
  return part;
}

}  // namespace platform
