// The ways Crc32Update computes its value, apart, so that the tests can hold each
// against the other and against a bitwise reference whatever processor runs them.
// Internal to the package library: the public interface is package/Crc32.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace package::crc32_paths {

// Bit by bit, no tables: what TableUpdate does while another thread fills its tables.
// `reg` as below.
std::uint32_t BitUpdate(std::uint32_t reg, const std::uint8_t* data, std::size_t size);

// Slice-by-eight tables (filled on first use): any processor, any length. `reg` is the running
// register (already inverted), as are the results of both paths.
std::uint32_t TableUpdate(std::uint32_t reg, const std::uint8_t* data, std::size_t size);

// True when the processor has carry-less multiply and SSE4.1 (and the build targets x86).
bool FoldingAvailable();

// Carry-less-multiply folding over the whole 16-byte blocks of `size` (at least 64), the
// rest through the tables. Only when FoldingAvailable().
std::uint32_t FoldingUpdate(std::uint32_t reg, const std::uint8_t* data, std::size_t size);

}  // namespace package::crc32_paths
