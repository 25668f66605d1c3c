// Any bytes as a resource section, a version block or an icon file are read or refused
// without reaching outside them; what reads is written again and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "branding/IconFile.h"
#include "branding/ResourceTree.h"
#include "branding/VersionBlock.h"

namespace {

bool SameKey(const branding::ResourceKey& a, const branding::ResourceKey& b) {
  return a.named == b.named && a.id == b.id && a.name == b.name;
}

// The section's address comes first, so that a real section with its address seeds it.
void TreeRoundTrip(std::uint32_t rva, platform::ByteView bytes) {
  std::vector<branding::ResourceItem> items;
  if (!branding::ReadResourceTree(bytes, rva, rva, items)) return;
  std::vector<std::uint8_t> written;
  // Trees that repeat a key are refused by the writer; every other one round-trips.
  if (!branding::WriteResourceTree(items, rva, written)) return;
  std::vector<branding::ResourceItem> again;
  if (!branding::ReadResourceTree(platform::ByteView(written.data(), written.size()), rva, rva,
                                  again) ||
      again.size() != items.size()) {
    std::abort();
  }
  for (const branding::ResourceItem& item : items) {
    bool found = false;
    for (const branding::ResourceItem& other : again) {
      found = found || (SameKey(item.type, other.type) && SameKey(item.name, other.name) &&
                        SameKey(item.language, other.language) && item.data == other.data);
    }
    if (!found) std::abort();
  }
}

void VersionRoundTrip(platform::ByteView bytes) {
  branding::VersionBlock block;
  if (!branding::ParseVersionBlock(bytes, block)) return;
  std::vector<std::uint8_t> written;
  if (!branding::BuildVersionBlock(block, written)) return;
  branding::VersionBlock again;
  if (!branding::ParseVersionBlock(platform::ByteView(written.data(), written.size()), again) ||
      again.strings != block.strings || again.translations != block.translations) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  std::uint32_t rva = 0;
  if (bytes.ReadU32(0, rva)) TreeRoundTrip(rva & 0x7FFFF000u, bytes.From(4));
  VersionRoundTrip(bytes);
  std::vector<branding::IconImage> images;
  (void)branding::ParseIconFile(bytes, images);
  std::vector<branding::IconEntry> entries;
  (void)branding::ParseIconGroup(bytes, entries);
  return 0;
}
