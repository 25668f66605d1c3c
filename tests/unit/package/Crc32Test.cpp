#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "Crc32Paths.h"
#include "package/Crc32.h"

namespace {

using package::Crc32Combine;
using package::Crc32Update;

std::uint32_t Crc(const std::string& text) {
  return Crc32Update(0, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Values every CRC-32 (zlib, 7-Zip, PNG) agrees on.
TEST(Crc32, MatchesTheStandardCheckValues) {
  EXPECT_EQ(Crc(""), 0u);
  EXPECT_EQ(Crc("a"), 0xE8B7BE43u);
  EXPECT_EQ(Crc("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

// Every split of a buffer whose length is not a multiple of the eight-byte step, fed in
// two updates or checked apart and combined, gives the CRC of the whole.
TEST(Crc32, PiecesGiveTheWholeByUpdateAndByCombine) {
  std::vector<std::uint8_t> bytes(77);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::uint32_t whole = Crc32Update(0, bytes.data(), bytes.size());
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::uint32_t head = Crc32Update(0, bytes.data(), cut);
    const std::uint32_t tail = Crc32Update(0, bytes.data() + cut, bytes.size() - cut);
    EXPECT_EQ(Crc32Update(head, bytes.data() + cut, bytes.size() - cut), whole) << cut;
    EXPECT_EQ(Crc32Combine(head, tail, bytes.size() - cut), whole) << cut;
  }
}

// A length beyond 32 bits: 5 GiB of zero bytes, joined from 1 MiB pieces (zlib's value).
TEST(Crc32, CombinesLengthsBeyondThirtyTwoBits) {
  const std::vector<std::uint8_t> zeros(1u << 20);
  const std::uint32_t mib = Crc32Update(0, zeros.data(), zeros.size());
  std::uint32_t gib = 0;
  for (int i = 0; i < 1024; ++i) gib = Crc32Combine(gib, mib, zeros.size());
  std::uint32_t five = gib;
  for (int i = 1; i < 5; ++i) five = Crc32Combine(five, gib, 1ull << 30);
  EXPECT_EQ(five, 0x193838C3u);
  EXPECT_EQ(Crc32Combine(mib, gib, 1ull << 30), Crc32Combine(gib, mib, zeros.size()));
}

// One bit at a time, straight from the definition: the reference for both fast paths.
std::uint32_t BitwiseCrc(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = ~crc;
  for (std::size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// Each way of computing the CRC, with the inversion the public function applies, and the
// shortest length it takes.
struct Path {
  const char* name;
  std::uint32_t (*update)(std::uint32_t, const std::uint8_t*, std::size_t);
  std::size_t minimum;
};

std::uint32_t ByTables(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return ~package::crc32_paths::TableUpdate(~crc, data, size);
}

std::uint32_t ByBits(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return ~package::crc32_paths::BitUpdate(~crc, data, size);
}

std::uint32_t ByFolding(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  return ~package::crc32_paths::FoldingUpdate(~crc, data, size);
}

// The paths this processor can run: the folding one only where it has the instructions
// (it is then also the one Crc32Update takes from 64 bytes on).
std::vector<Path> Paths() {
  std::vector<Path> paths = {
      {"public", Crc32Update, 0}, {"tables", ByTables, 0}, {"bits", ByBits, 0}};
  if (package::crc32_paths::FoldingAvailable()) paths.push_back({"folding", ByFolding, 64});
  return paths;
}

// Every length across the folding's block and lane boundaries and the tables' eight-byte
// step, from several start alignments and from a running CRC that is not zero.
TEST(Crc32, EveryPathMatchesTheBitwiseReferenceAtEveryLengthAndAlignment) {
  const std::vector<std::uint8_t> bytes = RandomBytes(300 + 16, 1);
  for (const Path& path : Paths()) {
    for (const std::size_t start : {0u, 1u, 3u, 4u, 7u, 8u, 15u}) {
      for (std::size_t size = path.minimum; size <= 300; ++size) {
        for (const std::uint32_t crc : {0u, 0x9E3779B9u}) {
          ASSERT_EQ(path.update(crc, bytes.data() + start, size),
                    BitwiseCrc(crc, bytes.data() + start, size))
              << path.name << " start " << start << " size " << size << " crc " << crc;
        }
      }
    }
  }
}

// A buffer split at many points and fed in two updates gives the CRC of the whole, with the
// folding on either side of the cut or on both.
TEST(Crc32, EveryPathChainsUpdatesAcrossAnyCut) {
  const std::vector<std::uint8_t> bytes = RandomBytes(1000, 2);
  const std::uint32_t whole = BitwiseCrc(0, bytes.data(), bytes.size());
  for (const Path& path : Paths()) {
    for (std::size_t cut = path.minimum; cut + path.minimum <= bytes.size(); cut += 7) {
      const std::uint32_t head = path.update(0, bytes.data(), cut);
      EXPECT_EQ(path.update(head, bytes.data() + cut, bytes.size() - cut), whole)
          << path.name << " cut " << cut;
    }
  }
}

// A large odd-sized buffer, mostly in the four-lane loop, and all ones and all zeros, whose
// products carry furthest and least.
TEST(Crc32, EveryPathMatchesTheReferenceOnLargeBuffers) {
  const std::vector<std::vector<std::uint8_t>> buffers = {RandomBytes((1u << 20) + 13, 3),
                                                          std::vector<std::uint8_t>(4099, 0xFF),
                                                          std::vector<std::uint8_t>(4099, 0x00)};
  for (const auto& bytes : buffers) {
    const std::uint32_t expected = BitwiseCrc(0x12345678u, bytes.data(), bytes.size());
    for (const Path& path : Paths())
      EXPECT_EQ(path.update(0x12345678u, bytes.data(), bytes.size()), expected)
          << path.name << " size " << bytes.size();
  }
}

}  // namespace
