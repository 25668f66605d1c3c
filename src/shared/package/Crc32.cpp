#include "package/Crc32.h"

#include <array>
#include <atomic>

#include "Crc32Paths.h"

#if defined(__i386__) || defined(__x86_64__)
#define SETUPKIT_CRC32_FOLDING 1
// Only these functions use the instructions, so that the rest runs on any x86.
#define FOLDING_TARGET __attribute__((target("pclmul,sse4.1")))
#include <cpuid.h>
#include <immintrin.h>
#else
#define SETUPKIT_CRC32_FOLDING 0
#endif

namespace package {

namespace {

constexpr std::uint32_t kPolynomial = 0xEDB88320u;

using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// Table t, entry b: the CRC contribution of byte b followed by t zero bytes.
void FillTables(Tables& t) {
  for (std::uint32_t b = 0; b < 256; ++b) {
    std::uint32_t c = b;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][b] = c;
  }
  for (std::size_t i = 1; i < 8; ++i) {
    for (std::uint32_t b = 0; b < 256; ++b)
      t[i][b] = (t[i - 1][b] >> 8) ^ t[0][t[i - 1][b] & 0xFFu];
  }
}

// The tables, filled on first use instead of stored: 8 KiB less in every installer, for
// a few microseconds once per process. State 0 empty, 1 being filled, 2 ready; the one
// caller that wins the fill publishes them, and a caller that meets them being filled
// goes bit by bit meanwhile instead of waiting. Null while they are not ready.
const Tables* ReadyTables() {
  static Tables tables;
  static std::atomic<int> state{0};
  int seen = state.load(std::memory_order_acquire);
  if (seen == 2) return &tables;
  if (seen != 0 || !state.compare_exchange_strong(seen, 1, std::memory_order_acq_rel)) {
    return nullptr;
  }
  FillTables(tables);
  state.store(2, std::memory_order_release);
  return &tables;
}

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

constexpr std::size_t kFoldingMinimum = 64;

#if SETUPKIT_CRC32_FOLDING
// The folding constants, derived here rather than copied. In the reflected domain bit 0 of
// the register is the highest power, so x^n mod P is n steps of the register's shift from
// x^0 (bit 31); the one-bit shift left lines the 33-bit constant up with the way a
// carry-less product of two reflected operands lands one bit low.
constexpr std::uint64_t XPowModP(int n) {
  std::uint32_t c = 0x80000000u;
  for (int i = 0; i < n; ++i) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
  return static_cast<std::uint64_t>(c) << 1;
}

constexpr std::uint64_t Reflect33(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 33; ++i) r |= ((v >> i) & 1u) << (32 - i);
  return r;
}

// Barrett's quotient floor(x^64 / P) with P = x^32 + (the unreflected polynomial), found by
// long division bit by bit, then reflected.
constexpr std::uint64_t BarrettQuotient() {
  const std::uint64_t p = Reflect33((static_cast<std::uint64_t>(kPolynomial) << 1) | 1u);
  std::uint64_t r = 0;
  std::uint64_t q = 0;
  for (int bit = 64; bit >= 0; --bit) {
    r = (r << 1) | (bit == 64 ? 1u : 0u);
    q <<= 1;
    if ((r >> 32) != 0) {
      r ^= p;
      q |= 1u;
    }
  }
  return Reflect33(q);
}

// Fold four lanes across 4 x 128 bits, one lane across 128 bits, 128 bits to 64, then the
// Barrett reduction to 32: each lane's low half (higher powers) moves 32 bits further than
// its high half.
constexpr std::uint64_t kFold512Low = XPowModP(4 * 128 + 32);
constexpr std::uint64_t kFold512High = XPowModP(4 * 128 - 32);
constexpr std::uint64_t kFold128Low = XPowModP(128 + 32);
constexpr std::uint64_t kFold128High = XPowModP(128 - 32);
constexpr std::uint64_t kFold64 = XPowModP(64);
constexpr std::uint64_t kPolynomial33 = (static_cast<std::uint64_t>(kPolynomial) << 1) | 1u;
constexpr std::uint64_t kBarrett = BarrettQuotient();

FOLDING_TARGET __m128i Set64(std::uint64_t high, std::uint64_t low) {
  return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

FOLDING_TARGET __m128i Fold(__m128i lane, __m128i constants, __m128i next) {
  const __m128i low = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i high = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

FOLDING_TARGET __m128i Load(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The folding over `size` bytes, a multiple of 16 and at least 64.
FOLDING_TARGET std::uint32_t FoldBlocks(std::uint32_t reg, const std::uint8_t* data,
                                        std::size_t size) {
  __m128i x1 = _mm_xor_si128(Load(data), _mm_cvtsi32_si128(static_cast<int>(reg)));
  __m128i x2 = Load(data + 16);
  __m128i x3 = Load(data + 32);
  __m128i x4 = Load(data + 48);
  data += 64;
  size -= 64;
  const __m128i k512 = Set64(kFold512High, kFold512Low);
  while (size >= 64) {
    x1 = Fold(x1, k512, Load(data));
    x2 = Fold(x2, k512, Load(data + 16));
    x3 = Fold(x3, k512, Load(data + 32));
    x4 = Fold(x4, k512, Load(data + 48));
    data += 64;
    size -= 64;
  }
  const __m128i k128 = Set64(kFold128High, kFold128Low);
  x1 = Fold(x1, k128, x2);
  x1 = Fold(x1, k128, x3);
  x1 = Fold(x1, k128, x4);
  for (; size >= 16; data += 16, size -= 16) x1 = Fold(x1, k128, Load(data));

  // 128 bits to 64: the low half moves across the high one, then its low 32 bits across the
  // next 32.
  const __m128i low32 = _mm_set_epi32(0, -1, 0, -1);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), _mm_clmulepi64_si128(x1, k128, 0x10));
  const __m128i k64 = Set64(0, kFold64);
  x1 = _mm_xor_si128(_mm_srli_si128(x1, 4),
                     _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k64, 0x00));

  // Barrett: the quotient's estimate from the low 32 bits, times P, leaves the remainder in
  // the second word.
  const __m128i barrett = Set64(kBarrett, kPolynomial33);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
  x1 = _mm_xor_si128(x1, t);
  return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

bool AskProcessor() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ecx & bit_PCLMUL) != 0 && (ecx & bit_SSE4_1) != 0;
}
#endif

}  // namespace

namespace crc32_paths {

std::uint32_t BitUpdate(std::uint32_t reg, const std::uint8_t* data, std::size_t size) {
  for (; size != 0; --size) {
    reg ^= *data++;
    for (int k = 0; k < 8; ++k) reg = (reg & 1u) != 0 ? (reg >> 1) ^ kPolynomial : reg >> 1;
  }
  return reg;
}

std::uint32_t TableUpdate(std::uint32_t reg, const std::uint8_t* data, std::size_t size) {
  const Tables* tables = ReadyTables();
  if (tables == nullptr) return BitUpdate(reg, data, size);
  const Tables& t = *tables;
  std::uint32_t c = reg;
  while (size >= 8) {
    const std::uint32_t low = c ^ Load32(data);
    const std::uint32_t high = Load32(data + 4);
    c = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
        t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^
        t[0][high >> 24];
    data += 8;
    size -= 8;
  }
  while (size-- != 0) c = (c >> 8) ^ t[0][(c ^ *data++) & 0xFFu];
  return c;
}

bool FoldingAvailable() {
#if SETUPKIT_CRC32_FOLDING
  // 0 not yet asked, 1 no, 2 yes: the processor's answer does not change, and racing
  // threads that both ask get the same one.
  static std::atomic<int> known{0};
  int answer = known.load(std::memory_order_relaxed);
  if (answer == 0) {
    answer = AskProcessor() ? 2 : 1;
    known.store(answer, std::memory_order_relaxed);
  }
  return answer == 2;
#else
  return false;
#endif
}

std::uint32_t FoldingUpdate(std::uint32_t reg, const std::uint8_t* data, std::size_t size) {
#if SETUPKIT_CRC32_FOLDING
  const std::size_t blocks = size & ~static_cast<std::size_t>(15);
  reg = FoldBlocks(reg, data, blocks);
  return TableUpdate(reg, data + blocks, size - blocks);
#else
  return TableUpdate(reg, data, size);
#endif
}

}  // namespace crc32_paths

std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
  // Below four blocks the folding set-up costs more than the tables take.
  if (size >= kFoldingMinimum && crc32_paths::FoldingAvailable())
    return ~crc32_paths::FoldingUpdate(~crc, data, size);
  return ~crc32_paths::TableUpdate(~crc, data, size);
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
