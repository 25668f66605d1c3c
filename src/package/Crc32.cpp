#include "package/Crc32.h"

#include <array>

namespace package {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table t, entry b: the CRC contribution of byte b followed by t zero bytes.
constexpr Tables MakeTables() {
  Tables t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t i = 1; i < 8; ++i) {
    for (std::uint32_t b = 0; b < 256; ++b)
      t[i][b] = (t[i - 1][b] >> 8) ^ t[0][t[i - 1][b] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = MakeTables();

std::uint32_t Load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// GF(2) 32x32 matrix times vector, and squaring, for the combine below.
std::uint32_t Times(const std::uint32_t (&matrix)[32], std::uint32_t vector) {
  std::uint32_t sum = 0;
  for (int i = 0; vector != 0; ++i, vector >>= 1) {
    if ((vector & 1u) != 0) sum ^= matrix[i];
  }
  return sum;
}

void Square(std::uint32_t (&out)[32], const std::uint32_t (&matrix)[32]) {
  for (int i = 0; i < 32; ++i) out[i] = Times(matrix, matrix[i]);
}

}  // namespace

std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = ~crc;
  while (size >= 8) {
    const std::uint32_t low = c ^ Load32(data);
    const std::uint32_t high = Load32(data + 4);
    c = kTables[7][low & 0xFFu] ^ kTables[6][(low >> 8) & 0xFFu] ^ kTables[5][(low >> 16) & 0xFFu] ^
        kTables[4][low >> 24] ^ kTables[3][high & 0xFFu] ^ kTables[2][(high >> 8) & 0xFFu] ^
        kTables[1][(high >> 16) & 0xFFu] ^ kTables[0][high >> 24];
    data += 8;
    size -= 8;
  }
  while (size-- != 0) c = (c >> 8) ^ kTables[0][(c ^ *data++) & 0xFFu];
  return ~c;
}

// The shift of crcA by lengthB zero bytes, done by repeated squaring of the one-zero-bit
// operator (the method zlib's crc32_combine uses), then joined with crcB.
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB) {
  if (lengthB == 0) return crcA;
  std::uint32_t odd[32];
  std::uint32_t even[32];
  odd[0] = kPolynomial;
  for (int i = 1; i < 32; ++i) odd[i] = 1u << (i - 1);
  Square(even, odd);  // two zero bits
  Square(odd, even);  // four zero bits
  for (;;) {
    Square(even, odd);
    if ((lengthB & 1u) != 0) crcA = Times(even, crcA);
    lengthB >>= 1;
    if (lengthB == 0) break;
    Square(odd, even);
    if ((lengthB & 1u) != 0) crcA = Times(odd, crcA);
    lengthB >>= 1;
    if (lengthB == 0) break;
  }
  return crcA ^ crcB;
}

}  // namespace package
