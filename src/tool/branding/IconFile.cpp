#include "branding/IconFile.h"

#include "package/Crc32.h"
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

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

bool ChunkIs(const std::uint8_t* type, const char* name) {
  return type[0] == name[0] && type[1] == name[1] && type[2] == name[2] && type[3] == name[3];
}

// The bit depths the format allows for each colour type.
bool PngDepthFits(std::uint8_t colorType, std::uint8_t depth) {
  switch (colorType) {
    case 0:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
      return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
      return depth == 8 || depth == 16;
    default:
      return false;
  }
}

// The header chunk the system's decoder reads first: sizes, a depth its colour type allows,
// the one compression and filter method, and a known interlace method.
bool SoundPngHeader(const std::uint8_t* data) {
  const std::uint32_t width = BigEndian32(data);
  const std::uint32_t height = BigEndian32(data + 4);
  return width != 0 && height != 0 && width <= 0x7FFFFFFFu && height <= 0x7FFFFFFFu &&
         PngDepthFits(data[9], data[8]) && data[10] == 0 && data[11] == 0 && data[12] <= 1;
}

// A PNG stream as the system's decoder walks it before the pixels: the header chunk
// first, every chunk whole with its CRC, a palette where the colour type needs one,
// image data, and the end chunk.
bool IsReadablePng(ByteView bytes) {
  const std::uint8_t* data = bytes.data();
  std::size_t at = sizeof(kPngSignature);
  bool header = false;
  bool palette = false;
  bool imageData = false;
  std::uint8_t colorType = 0;
  while (bytes.size() - at >= 12) {
    const std::uint32_t length = BigEndian32(data + at);
    if (length > 0x7FFFFFFFu || length > bytes.size() - at - 12) return false;
    const std::uint8_t* type = data + at + 4;
    const std::uint8_t* body = type + 4;
    if (package::Crc32Update(0, type, length + 4u) != BigEndian32(body + length)) return false;
    if (!header) {
      if (!ChunkIs(type, "IHDR") || length != 13 || !SoundPngHeader(body)) return false;
      header = true;
      colorType = body[9];
    } else if (ChunkIs(type, "PLTE")) {
      palette = length != 0 && length % 3 == 0;
    } else if (ChunkIs(type, "IDAT")) {
      if (colorType == 3 && !palette) return false;
      imageData = imageData || length != 0;
    } else if (ChunkIs(type, "IEND")) {
      return imageData;
    }
    at += 12u + length;
  }
  return false;
}

constexpr std::uint32_t kBitmapRgb = 0;
constexpr std::uint32_t kBitmapBitFields = 3;

// A bitmap image: a BITMAPINFOHEADER (or a later, longer one) of one plane, a bit count and
// compression that icons use, a height that counts the colour and the mask rows, and
// enough bytes for its palette, colour rows and mask rows.
bool IsReadableBitmap(ByteView bytes) {
  std::uint32_t headerSize = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint16_t planes = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed = 0;
  if (!bytes.ReadU32(0, headerSize) || headerSize < kBitmapHeaderSize ||
      headerSize > bytes.size() || !bytes.ReadU32(4, width) || !bytes.ReadU32(8, height) ||
      !bytes.ReadU16(12, planes) || !bytes.ReadU16(14, bitCount) ||
      !bytes.ReadU32(16, compression) || !bytes.ReadU32(32, colorsUsed)) {
    return false;
  }
  // Both sizes are signed fields; a negative or empty image, or an odd row count (the
  // colour rows and the mask rows are one half each), is none the system draws.
  if (planes != 1 || width == 0 || width > 0x8000u || height == 0 || height > 0x10000u ||
      height % 2 != 0) {
    return false;
  }
  const bool bitFields = compression == kBitmapBitFields && (bitCount == 16 || bitCount == 32);
  if (compression != kBitmapRgb && !bitFields) return false;
  if (bitCount != 1 && bitCount != 4 && bitCount != 8 && bitCount != 16 && bitCount != 24 &&
      bitCount != 32) {
    return false;
  }
  const std::uint64_t paletteLimit = bitCount <= 8 ? (1u << bitCount) : 0u;
  if (colorsUsed > paletteLimit && bitCount <= 8) return false;
  const std::uint64_t colors = bitCount <= 8 ? (colorsUsed != 0 ? colorsUsed : paletteLimit) : 0;
  const std::uint64_t masks = bitFields && headerSize == kBitmapHeaderSize ? 12 : 0;
  const std::uint64_t rows = height / 2;
  const std::uint64_t colorStride = (std::uint64_t{width} * bitCount + 31) / 32 * 4;
  const std::uint64_t maskStride = (std::uint64_t{width} + 31) / 32 * 4;
  const std::uint64_t needed = headerSize + masks + 4 * colors + (colorStride + maskStride) * rows;
  return needed <= bytes.size();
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
    if (image.png ? !IsReadablePng(image.bytes) : !IsReadableBitmap(image.bytes)) {
      images.clear();
      return Unsound(image.png ? "An image of the icon file is a PNG stream the system cannot read"
                               : "An image of the icon file is neither PNG nor a bitmap");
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
