#include "branding/IconFile.h"

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace branding {

namespace {

using platform::ByteView;
using platform::Result;

constexpr std::uint16_t kIconType = 1;
constexpr std::uint32_t kHeaderSize = 6;
constexpr std::uint32_t kFileEntrySize = 16;
constexpr std::uint32_t kGroupEntrySize = 14;
constexpr std::uint32_t kBitmapHeaderSize = 40;  // BITMAPINFOHEADER
const std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

Result Unsound(const char* what) { return Result::Failure(platform::kErrorInvalidData, what); }

// The directory fields both forms share: width up to bytesInRes.
bool ReadCommonEntry(ByteView view, std::size_t at, IconEntry& e) {
  return view.ReadU8(at, e.width) && view.ReadU8(at + 1, e.height) &&
         view.ReadU8(at + 2, e.colorCount) && view.ReadU8(at + 3, e.reserved) &&
         view.ReadU16(at + 4, e.planes) && view.ReadU16(at + 6, e.bitCount) &&
         view.ReadU32(at + 8, e.bytesInRes);
}

bool IsPng(ByteView bytes) {
  if (bytes.size() < sizeof(kPngSignature)) return false;
  for (std::size_t i = 0; i < sizeof(kPngSignature); ++i) {
    if (bytes.data()[i] != kPngSignature[i]) return false;
  }
  return true;
}

// A bitmap image starts with a BITMAPINFOHEADER (or a later, longer one) of one plane.
bool IsBitmap(ByteView bytes) {
  std::uint32_t headerSize = 0;
  std::uint16_t planes = 0;
  return bytes.ReadU32(0, headerSize) && headerSize >= kBitmapHeaderSize &&
         headerSize <= bytes.size() && bytes.ReadU16(12, planes) && planes == 1;
}

Result ReadHeader(ByteView view, std::uint16_t& count, const char* notOne) {
  std::uint16_t reserved = 0;
  std::uint16_t type = 0;
  if (!view.ReadU16(0, reserved) || !view.ReadU16(2, type) || !view.ReadU16(4, count) ||
      reserved != 0 || type != kIconType) {
    return Unsound(notOne);
  }
  return platform::Success();
}

}  // namespace

Result ParseIconFile(ByteView file, std::vector<IconImage>& images) {
  images.clear();
  std::uint16_t count = 0;
  const Result header = ReadHeader(file, count, "The icon file is not an icon file");
  if (!header) return header;
  if (count == 0) return Unsound("The icon file holds no image");
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + kFileEntrySize * i;
    IconImage image;
    std::uint32_t offset = 0;
    if (!ReadCommonEntry(file, at, image.entry) || !file.ReadU32(at + 12, offset)) {
      images.clear();
      return Unsound("The icon file's directory is cut short");
    }
    if (image.entry.bytesInRes == 0 || !file.Slice(offset, image.entry.bytesInRes, image.bytes)) {
      images.clear();
      return Unsound("An image of the icon file lies outside the file");
    }
    image.png = IsPng(image.bytes);
    if (!image.png && !IsBitmap(image.bytes)) {
      images.clear();
      return Unsound("An image of the icon file is neither PNG nor a bitmap");
    }
    images.push_back(image);
  }
  return platform::Success();
}

std::vector<std::uint8_t> BuildIconGroup(const std::vector<IconEntry>& entries) {
  std::vector<std::uint8_t> out;
  platform::AppendU16(out, 0);
  platform::AppendU16(out, kIconType);
  platform::AppendU16(out, static_cast<std::uint16_t>(entries.size()));
  for (const IconEntry& e : entries) {
    out.push_back(e.width);
    out.push_back(e.height);
    out.push_back(e.colorCount);
    out.push_back(e.reserved);
    platform::AppendU16(out, e.planes);
    platform::AppendU16(out, e.bitCount);
    platform::AppendU32(out, e.bytesInRes);
    platform::AppendU16(out, e.id);
  }
  return out;
}

Result ParseIconGroup(ByteView group, std::vector<IconEntry>& entries) {
  entries.clear();
  std::uint16_t count = 0;
  const Result header = ReadHeader(group, count, "The icon group is not one");
  if (!header) return header;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + kGroupEntrySize * i;
    IconEntry e;
    if (!ReadCommonEntry(group, at, e) || !group.ReadU16(at + 12, e.id)) {
      entries.clear();
      return Unsound("The icon group is cut short");
    }
    entries.push_back(e);
  }
  return platform::Success();
}

}  // namespace branding
