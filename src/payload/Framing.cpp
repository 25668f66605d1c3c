#include "payload/Framing.h"

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace payload {

platform::Result FramedSize(std::uint64_t packageSize, std::uint32_t& sectionSize) {
  if (packageSize > 0xFFFFFFFFu - kSizeWordBytes) {
    return platform::Result::Failure(platform::kErrorArithmeticOverflow, "Framing the package");
  }
  sectionSize = static_cast<std::uint32_t>(packageSize) + kSizeWordBytes;
  return platform::Success();
}

void WriteSizeWord(std::uint8_t* body, std::uint32_t packageSize) {
  platform::StoreU32(body, packageSize);
}

platform::Result ReadFramedPackage(platform::ByteView raw, platform::ByteView& package) {
  package = platform::ByteView();
  std::uint32_t size = 0;
  if (!raw.ReadU32(0, size)) {
    return platform::Result::Failure(platform::kErrorInvalidData, "Reading the payload section");
  }
  if (size == 0) return platform::Success();
  if (!raw.Slice(kSizeWordBytes, size, package)) {
    return platform::Result::Failure(platform::kErrorInvalidData, "Reading the payload section");
  }
  return platform::Success();
}

}  // namespace payload
