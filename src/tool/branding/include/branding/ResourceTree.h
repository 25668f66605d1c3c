// The resource tree of a PE image (icons, version block, manifest, ...) as a flat list of
// items, each with its three keys (type, name, language) and its bytes, read from a
// resource section and written back as a new one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_view.h"
#include "platform/result.h"

namespace branding {

// Resource types the installer's identity consists of.
constexpr std::uint16_t kResourceIcon = 3;
constexpr std::uint16_t kResourceGroupIcon = 14;
constexpr std::uint16_t kResourceVersion = 16;
constexpr std::uint16_t kResourceManifest = 24;

// One key of the tree: a number or a name (UTF-16).
struct ResourceKey {
  bool named = false;
  std::uint16_t id = 0;
  std::u16string name;

  static ResourceKey Id(std::uint16_t value) {
    ResourceKey key;
    key.id = value;
    return key;
  }
  bool IsId(std::uint16_t value) const { return !named && id == value; }
};

// The order of a resource directory: names first (compared without regard to ASCII
// case), then numbers ascending.
bool ResourceKeyLess(const ResourceKey& a, const ResourceKey& b);

struct ResourceItem {
  ResourceKey type;
  ResourceKey name;
  ResourceKey language;
  std::uint32_t codePage = 0;
  std::vector<std::uint8_t> data;
};

// Reads the tree whose root lies at `rootRva` from `section`, the raw bytes of the section
// at `sectionRva` that holds it; every item's bytes must lie in that section too. Fails
// with kErrorInvalidData for a tree that is not sound (offsets outside the section, more
// than three levels, items where directories belong or the reverse, too many items).
platform::Result ReadResourceTree(platform::ByteView section, std::uint32_t sectionRva,
                                  std::uint32_t rootRva, std::vector<ResourceItem>& items);

// Lays `items` out as a resource section whose first byte will lie at `sectionRva`:
// directories, data entries, names, then the items' bytes, each on an 8-byte boundary.
// Items with equal keys are refused (kErrorInvalidData); kErrorArithmeticOverflow when the
// section would not fit 32 bits.
platform::Result WriteResourceTree(const std::vector<ResourceItem>& items, std::uint32_t sectionRva,
                                   std::vector<std::uint8_t>& out);

}  // namespace branding
