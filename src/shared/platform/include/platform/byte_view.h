// A bounded, read-only view of untrusted bytes. Every read names an offset and a size
// and is checked against the view, overflow included, so a hostile length can only
// make a read fail, never reach past the bytes the view was given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  constexpr const std::uint8_t* data() const { return data_; }
  constexpr std::size_t size() const { return size_; }
  constexpr bool empty() const { return size_ == 0; }

  // Whether [offset, offset + length) lies inside the view.
  constexpr bool Has(std::size_t offset, std::size_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  // The bytes [offset, offset + length); false (and `out` untouched) when they are not
  // all inside the view.
  [[nodiscard]] bool Slice(std::size_t offset, std::size_t length, ByteView& out) const {
    if (!Has(offset, length)) return false;
    out = ByteView(data_ + offset, length);
    return true;
  }
  // Everything from `offset` on; empty when `offset` is at or past the end.
  ByteView From(std::size_t offset) const {
    return offset < size_ ? ByteView(data_ + offset, size_ - offset) : ByteView();
  }

  [[nodiscard]] bool ReadU8(std::size_t offset, std::uint8_t& value) const {
    if (!Has(offset, 1)) return false;
    value = data_[offset];
    return true;
  }
  [[nodiscard]] bool ReadU16(std::size_t offset, std::uint16_t& value) const {
    if (!Has(offset, 2)) return false;
    value = static_cast<std::uint16_t>(data_[offset] | (data_[offset + 1] << 8));
    return true;
  }
  // Little-endian, as every number of the formats the project reads.
  [[nodiscard]] bool ReadU32(std::size_t offset, std::uint32_t& value) const {
    if (!Has(offset, 4)) return false;
    const std::uint8_t* p = data_ + offset;
    value = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
            (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    return true;
  }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform
