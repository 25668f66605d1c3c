// CRC-32 as zlib and 7-Zip compute it (reflected polynomial 0xEDB88320, initial and final
// value all ones), the check a package carries per file. Fast enough to run beside the
// decoder: 64-byte blocks folded with carry-less multiply where the processor has it
// (asked at run time), eight bytes per step through tables built at compile time otherwise
// and for short buffers and tails.
#pragma once

#include <cstddef>
#include <cstdint>

namespace package {

// The CRC of `size` more bytes after data whose CRC is `crc` (0 for no data yet).
std::uint32_t Crc32Update(std::uint32_t crc, const std::uint8_t* data, std::size_t size);

// The CRC of A followed by B, from the CRC of A, the CRC of B and B's length; lets pieces
// of one file that are checked apart (on different threads) be joined.
std::uint32_t Crc32Combine(std::uint32_t crcA, std::uint32_t crcB, std::uint64_t lengthB);

}  // namespace package
