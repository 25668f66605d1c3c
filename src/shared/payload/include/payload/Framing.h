// How a package sits in its payload section: the package's size as a 32-bit
// little-endian word, then the package; the rest of the section's raw data is padding.
// Written by make mode and read by the dispatch, both through here.
#pragma once

#include <cstdint>

#include "platform/byte_source.h"
#include "platform/byte_view.h"
#include "platform/result.h"
#include "platform/source_range.h"

namespace payload {

constexpr std::uint32_t kSizeWordBytes = 4;

// The section size that frames a package of `packageSize` bytes; kErrorArithmeticOverflow
// when it does not fit the format's 32 bits.
platform::Result FramedSize(std::uint64_t packageSize, std::uint32_t& sectionSize);

// Writes the size word at the start of a section body of at least kSizeWordBytes bytes.
void WriteSizeWord(std::uint8_t* body, std::uint32_t packageSize);

// Finds the package in a section's raw data, reading only its size word: `package` is
// the range behind it, read through `raw` (which must outlive it). Success with an empty
// `package` when the size word is 0 (no package); kErrorInvalidData when the raw data is
// shorter than the size word or the size word reaches beyond it; the read's own error
// when the size word cannot be read.
platform::Result ReadFramedPackage(const platform::ByteSource& raw, platform::SourceRange& package);

}  // namespace payload
