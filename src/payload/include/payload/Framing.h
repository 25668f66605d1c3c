// How a package sits in its payload section: the package's size as a 32-bit
// little-endian word, then the package; the rest of the section's raw data is padding.
// Written by make mode and read by the dispatch, both through here.
#pragma once

#include <cstdint>

#include "platform/byte_view.h"
#include "platform/result.h"

namespace payload {

constexpr std::uint32_t kSizeWordBytes = 4;

// The section size that frames a package of `packageSize` bytes; kErrorArithmeticOverflow
// when it does not fit the format's 32 bits.
platform::Result FramedSize(std::uint64_t packageSize, std::uint32_t& sectionSize);

// Writes the size word at the start of a section body of at least kSizeWordBytes bytes.
void WriteSizeWord(std::uint8_t* body, std::uint32_t packageSize);

// Reads the package out of a section's raw bytes. Success with an empty `package` when the
// size word is 0 (no package); kErrorInvalidData when the raw data is shorter than the
// size word or the size word reaches beyond it.
platform::Result ReadFramedPackage(platform::ByteView raw, platform::ByteView& package);

}  // namespace payload
