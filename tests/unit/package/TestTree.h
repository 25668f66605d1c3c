// Helpers of the package tests: sample bytes and in-memory streams.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>

#include <csignal>
#endif

#include "package/Crc32.h"
#include "package/PackageFormat.h"
#include "platform/byte_view.h"
#include "platform/little_endian.h"
#include "test_support/Files.h"
#include "test_support/ScratchFolder.h"

namespace packagetest {

// Scratch folders, files and trees come from the shared test support.
using namespace test_support;

// Bytes that compress a little, like code, with a seed-dependent pattern.
inline std::string SomeBytes(std::size_t size, unsigned seed) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>((i % 7 == 0) ? (x >> 24) : "setupkit"[(x >> 16) % 8]);
  }
  return s;
}

// An unpacked stream laid out as the packer lays it out, from items given in entry order.
struct StreamItem {
  bool isFile;
  std::string name;  // as stored (backslashes, folders end with one)
  std::string content;
};

struct Stream {
  std::vector<std::uint8_t> bytes;
  package::PackageHeader header;
};

inline Stream BuildStream(const std::vector<StreamItem>& items, bool padToFive = true) {
  using namespace package;
  Stream s{};
  std::size_t table = items.size() * kEntrySize;
  std::size_t data = 0, names = 0, files = 0;
  for (const auto& item : items) {
    data += item.content.size();
    names += item.name.size() + 1;
    files += item.isFile ? 1 : 0;
  }
  std::size_t total = table + data + names;
  if (padToFive) total += (5 - total % 5) % 5;
  s.bytes.assign(total, 0);
  std::size_t dataOffset = table, nameOffset = table + data;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    WriteEntry(&s.bytes[i * kEntrySize],
               EntryRecord{item.isFile ? 1u : 0u, static_cast<std::uint32_t>(nameOffset),
                           item.isFile ? static_cast<std::uint32_t>(dataOffset) : 0u,
                           static_cast<std::uint32_t>(item.content.size())});
    std::copy(item.content.begin(), item.content.end(), s.bytes.begin() + dataOffset);
    std::copy(item.name.begin(), item.name.end(), s.bytes.begin() + nameOffset);
    dataOffset += item.content.size();
    nameOffset += item.name.size() + 1;
  }
  s.header =
      PackageHeader{static_cast<std::uint32_t>(items.size()), static_cast<std::uint32_t>(files),
                    static_cast<std::uint32_t>(table), static_cast<std::uint32_t>(total)};
  return s;
}

// Sets the 32-bit field at `offset` of entry `entry` of the stream.
inline void SetEntryFieldOf(Stream& s, std::uint32_t entry, std::uint32_t offset, std::uint32_t v) {
  platform::StoreU32(&s.bytes[entry * package::kEntrySize + offset], v);
}

// Gives every file entry of the stream its CRC-32 check, as the packer writes it.
inline void AddChecks(Stream& s) {
  using namespace package;
  for (std::uint32_t i = 0; i < s.header.entryCount; ++i) {
    std::uint8_t* record = &s.bytes[i * kEntrySize];
    EntryRecord e{};
    if (!ReadEntry(platform::ByteView(s.bytes.data(), s.bytes.size()), i, e) || e.isFile == 0) {
      continue;
    }
    e.checkKind = kCheckCrc32;
    e.check = Crc32Update(0, s.bytes.data() + e.dataOffset, e.size);
    WriteEntry(record, e);
  }
}

#ifndef _WIN32
// While it lives, every write past the first `bytes` bytes of any file of the process
// fails (EFBIG, which the platform layer reports as kErrorFileTooLarge): a write failure
// on a real file, without a seam in the code under test.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &previous_), 0);
    rlimit limit = previous_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = SIG_DFL;
};
#endif

// A 32-bit little-endian number in bytes the test made itself.
inline std::uint32_t U32At(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline platform::ByteView View(const std::vector<std::uint8_t>& bytes) {
  return platform::ByteView(bytes.data(), bytes.size());
}

// Records of packages and streams the tests made themselves.
inline package::PackageHeader HeaderOf(const std::vector<std::uint8_t>& package) {
  package::PackageHeader header{};
  EXPECT_TRUE(package::ReadHeader(View(package), header));
  return header;
}
inline package::ChunkRecord ChunkOf(const std::vector<std::uint8_t>& package, std::uint32_t k) {
  package::ChunkRecord chunk{};
  EXPECT_TRUE(package::ReadChunkRecord(View(package), k, chunk));
  return chunk;
}
inline package::EntryRecord EntryOf(const std::vector<std::uint8_t>& stream, std::uint32_t i) {
  package::EntryRecord entry{};
  EXPECT_TRUE(package::ReadEntry(View(stream), i, entry));
  return entry;
}

}  // namespace packagetest
