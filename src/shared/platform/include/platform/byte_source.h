// Bytes read on demand, from memory or from a range of an open file, so that a reader
// never needs an installer whole in memory and a failed read is a result, not a crash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_view.h"
#include "platform/platform.h"
#include "platform/result.h"

namespace platform {

class ByteSource {
 public:
  virtual std::uint64_t Size() const = 0;
  // Exactly `size` bytes at `offset` into `buffer`. kErrorHandleEof when the range reaches
  // beyond Size() or the file ended early; the system's error when a read failed. Several
  // threads may read one source at once.
  virtual Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const = 0;
  // The whole source when it already lies in memory (readers then skip the copy); empty
  // otherwise.
  virtual ByteView InMemory() const { return ByteView(); }

 protected:
  ByteSource() = default;
  ByteSource(const ByteSource&) = default;
  ByteSource& operator=(const ByteSource&) = default;
  ~ByteSource() = default;
};

// Bytes that lie in memory.
class MemorySource final : public ByteSource {
 public:
  MemorySource() = default;
  explicit MemorySource(ByteView bytes) : bytes_(bytes) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override;
  ByteView InMemory() const override { return bytes_; }

 private:
  ByteView bytes_;
};

// `size` bytes from `offset` of a file that stays open, and unmoved, while this is read.
class FileRangeSource final : public ByteSource {
 public:
  FileRangeSource() = default;
  FileRangeSource(File& file, std::uint64_t offset, std::uint64_t size)
      : file_(&file), offset_(offset), size_(size) {}
  std::uint64_t Size() const override { return size_; }
  Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override;

 private:
  File* file_ = nullptr;
  std::uint64_t offset_ = 0;
  std::uint64_t size_ = 0;
};

}  // namespace platform
