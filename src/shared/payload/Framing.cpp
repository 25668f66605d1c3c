/*
 * Puts a little-endian size word ahead of a package in its section, and on reading checks that
 * word against the section's size to hand the package back as a range, uncopied.
 */
#include "payload/Framing.h"

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace payload {

platform::Result FramedSize(std::uint64_t packageSize, std::uint32_t& sectionSize) {
  // Subtracting from the limit keeps the sum below from wrapping: the largest package accepted
  // gives a section of exactly 0xFFFFFFFF bytes.
  if (packageSize > 0xFFFFFFFFu - kSizeWordBytes) {
    return platform::Result::Failure(platform::kErrorArithmeticOverflow, "Framing the package");
  }
  sectionSize = static_cast<std::uint32_t>(packageSize) + kSizeWordBytes;
  return platform::Success();
}

void WriteSizeWord(std::uint8_t* body, std::uint32_t packageSize) {
  platform::StoreU32(body, packageSize);
}

platform::Result ReadFramedPackage(const platform::ByteSource& raw,
                                   platform::SourceRange& package) {
  package = platform::SourceRange();
  const platform::Result damaged =
      platform::Result::Failure(platform::kErrorInvalidData, "Reading the payload section");
  const std::uint64_t rawSize = raw.Size();
  if (rawSize < kSizeWordBytes) return damaged;
  std::uint8_t word[kSizeWordBytes] = {};
  const platform::Result read = raw.ReadAt(0, word, sizeof(word));
  if (!read) return platform::Result::Failure(read.code(), "Reading the payload section");
  std::uint32_t size = 0;
  if (!platform::ByteView(word, sizeof(word)).ReadU32(0, size)) return damaged;
  // A zero word is no damage: it succeeds with `package` left empty.
  if (size == 0) return platform::Success();
  // The subtraction cannot wrap after the check of rawSize above; bytes left over behind the
  // package are accepted.
  if (size > rawSize - kSizeWordBytes) return damaged;
  package = platform::SourceRange(raw, kSizeWordBytes, size);
  return platform::Success();
}

}  // namespace payload
