// Icon files (.ico) and the icon group resource that lists an executable's icon images.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/byte_view.h"
#include "platform/result.h"

namespace branding {

// One image of an icon: the directory fields that the file and the group resource share.
struct IconEntry {
  std::uint8_t width = 0;   // 0 stands for 256
  std::uint8_t height = 0;  // 0 stands for 256
  std::uint8_t colorCount = 0;
  std::uint8_t reserved = 0;
  std::uint16_t planes = 0;
  std::uint16_t bitCount = 0;
  std::uint32_t bytesInRes = 0;
  std::uint16_t id = 0;  // the image's resource number, in a group
};

struct IconImage {
  IconEntry entry;
  platform::ByteView bytes;  // a PNG stream or a device-independent bitmap
  bool png = false;
};

// The images of an .ico file, in file order. The bytes are borrowed from `file`. Fails
// with kErrorInvalidData (what names the fault) for a file that is not an icon file,
// holds no image, or whose images lie outside it or are none the system loads: a PNG stream
// whose chunks a decoder refuses before its pixels, or a bitmap whose header, bit count or
// compression icons do not use, or that is shorter than its palette, colours and mask.
platform::Result ParseIconFile(platform::ByteView file, std::vector<IconImage>& images);

// An icon group resource listing `entries` (each with its image's resource number).
std::vector<std::uint8_t> BuildIconGroup(const std::vector<IconEntry>& entries);
// The entries of an icon group resource; kErrorInvalidData when it is not one.
platform::Result ParseIconGroup(platform::ByteView group, std::vector<IconEntry>& entries);

// The image's width and height in pixels (a directory's 0 means 256).
inline unsigned IconWidth(const IconEntry& e) { return e.width == 0 ? 256u : e.width; }
inline unsigned IconHeight(const IconEntry& e) { return e.height == 0 ? 256u : e.height; }

}  // namespace branding
