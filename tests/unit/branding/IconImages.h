// Icon images for the branding tests: a PNG stream the system decodes and icon bitmaps,
// built by hand so that a test can break one field of them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/Crc32.h"

namespace icon_images {

inline void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}

inline void PutLittle(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value,
                      int bytes) {
  for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// One chunk: length, type, data and the CRC of type and data.
inline std::vector<std::uint8_t> PngChunk(const char* type, const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> chunk;
  PutBig32(chunk, static_cast<std::uint32_t>(data.size()));
  for (int i = 0; i < 4; ++i) chunk.push_back(static_cast<std::uint8_t>(type[i]));
  for (const std::uint8_t byte : data) chunk.push_back(byte);
  PutBig32(chunk, package::Crc32Update(0, chunk.data() + 4, data.size() + 4));
  return chunk;
}

inline std::vector<std::uint8_t> PngHeader(std::uint32_t width, std::uint32_t height,
                                           std::uint8_t depth, std::uint8_t colorType) {
  std::vector<std::uint8_t> header;
  PutBig32(header, width);
  PutBig32(header, height);
  for (const std::uint8_t byte :
       {depth, colorType, std::uint8_t{0}, std::uint8_t{0}, std::uint8_t{0}}) {
    header.push_back(byte);
  }
  return header;
}

// A 1x1 pixel image's data: one filter byte and the pixel, in a stored zlib block.
inline std::vector<std::uint8_t> PngPixelData(const std::vector<std::uint8_t>& row) {
  std::vector<std::uint8_t> raw(1 + row.size(), 0);
  for (std::size_t i = 0; i < row.size(); ++i) raw[1 + i] = row[i];
  const auto length = static_cast<std::uint16_t>(raw.size());
  std::vector<std::uint8_t> data = {0x78,
                                    0x01,
                                    0x01,
                                    static_cast<std::uint8_t>(length),
                                    static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(~length),
                                    static_cast<std::uint8_t>(~length >> 8)};
  for (const std::uint8_t byte : raw) data.push_back(byte);
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutBig32(data, (b << 16) | a);
  return data;
}

inline std::vector<std::uint8_t> PngSignature() {
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
}

// A PNG stream of the given chunks, behind the signature.
inline std::vector<std::uint8_t> PngOf(const std::vector<std::vector<std::uint8_t>>& chunks) {
  std::vector<std::uint8_t> png = PngSignature();
  for (const auto& chunk : chunks) {
    for (const std::uint8_t byte : chunk) png.push_back(byte);
  }
  return png;
}

// One red 1x1 RGBA pixel.
inline std::vector<std::uint8_t> Png() {
  return PngOf({PngChunk("IHDR", PngHeader(1, 1, 8, 6)),
                PngChunk("IDAT", PngPixelData({200, 30, 30, 255})), PngChunk("IEND", {})});
}

// An icon bitmap of `size` x `size` pixels of `bitCount` bits: the header (twice the
// height: colour rows and mask rows), the full palette below 16 bits, the rows, the mask.
inline std::vector<std::uint8_t> Bitmap(std::uint32_t size, std::uint16_t bitCount = 32) {
  const std::uint32_t colors = bitCount <= 8 ? 1u << bitCount : 0u;
  const std::uint32_t colorStride = (size * bitCount + 31) / 32 * 4;
  const std::uint32_t maskStride = (size + 31) / 32 * 4;
  std::vector<std::uint8_t> image(40 + 4 * colors + (colorStride + maskStride) * size, 0);
  PutLittle(image, 0, 40, 4);
  PutLittle(image, 4, size, 4);
  PutLittle(image, 8, 2 * size, 4);
  PutLittle(image, 12, 1, 2);  // planes
  PutLittle(image, 14, bitCount, 2);
  return image;
}

}  // namespace icon_images
