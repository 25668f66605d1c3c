#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace
