/*
 * Rebrands the resources of a PE image and reads the branding back from a finished file.
 * ApplyIdentity reads the resource tree into a flat list of items, lets the Replace helpers edit
 * the icon, version and manifest entries there, and writes the list out as a new last section that
 * the resource directory then points to. UpdateCheckSum streams the whole image through a sink, so
 * it belongs after the last change to the image. ReadIdentity takes the reverse path from a file,
 * using the same section search, item lookup and parsers, and changes nothing.
 */
#include "branding/Identity.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <set>

#include "branding/ResourceTree.h"
#include "branding/VersionBlock.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"

namespace branding {

using peimage::ImageSink;
using peimage::ImageView;
using peimage::PeImage;

namespace {

using platform::ByteView;
using platform::Result;

// Used where the stub has no such resource yet; a resource that is replaced keeps its own
// language.
constexpr std::uint16_t kDefaultLanguage = 0x0409;  // US English, as the stub's resources
constexpr std::uint16_t kMainResourceId = 1;

Result Unsound(const char* what) { return Result::Failure(platform::kErrorInvalidData, what); }

// The section whose addresses hold `rva`, or -1.
template <typename Image>
int SectionHolding(const Image& image, std::uint32_t rva) {
  // The larger of the two sizes counts, as either may exceed the other: with VirtualSize 0x1F0 and
  // SizeOfRawData 0x200 at address 0x3000, rva 0x31F8 is still inside. Subtracting after the
  // lower-bound test avoids adding address and span, which could overflow 32 bits.
  for (unsigned i = 0; i < image.NumberOfSections(); ++i) {
    const pe::SectionHeader& s = image.Section(i);
    const std::uint32_t span = std::max(s.VirtualSize, s.SizeOfRawData);
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < span) return static_cast<int>(i);
  }
  return -1;
}

// Gives the first item of a numeric type, or null. The pointer goes into the vector, so it is void
// after any insertion or removal; callers look the item up again or take the address of the one
// they just added.
ResourceItem* FindItem(std::vector<ResourceItem>& items, std::uint16_t type) {
  for (ResourceItem& item : items) {
    if (item.type.IsId(type)) return &item;
  }
  return nullptr;
}

// The first icon group (the one the shell shows) gets the images of `iconFile`; the
// images of the old group go.
Result ReplaceIcon(std::vector<ResourceItem>& items, const std::vector<std::uint8_t>& iconFile) {
  // These images view the bytes of `iconFile` rather than owning them, so it has to outlive this
  // function's loop, where each image is copied into its item.
  std::vector<IconImage> images;
  const Result parsed = ParseIconFile(ByteView(iconFile.data(), iconFile.size()), images);
  if (!parsed) return parsed;
  ResourceItem* group = FindItem(items, kResourceGroupIcon);
  ResourceKey language = ResourceKey::Id(kDefaultLanguage);
  if (group != nullptr) {
    // Copied before the erase below, which can shift the items and leave `group` pointing at
    // another one.
    language = group->language;
    std::vector<IconEntry> old;
    // An old group that does not parse is no error: its images stay in the list and their numbers
    // count as taken.
    if (ParseIconGroup(ByteView(group->data.data(), group->data.size()), old)) {
      items.erase(std::remove_if(items.begin(), items.end(),
                                 [&old](const ResourceItem& item) {
                                   // Group entries refer to images by 16-bit number, so an icon
                                   // with a text name cannot belong to the old group.
                                   if (!item.type.IsId(kResourceIcon) || item.name.named) {
                                     return false;
                                   }
                                   for (const IconEntry& e : old) {
                                     if (item.name.id == e.id) return true;
                                   }
                                   return false;
                                 }),
                  items.end());
    }
  }
  // Numbers not taken by icons of other groups.
  std::set<std::uint16_t> taken;
  for (const ResourceItem& item : items) {
    if (item.type.IsId(kResourceIcon) && !item.name.named) taken.insert(item.name.id);
  }
  std::vector<IconEntry> entries;
  // Wider than a resource number so that it can reach 0x10000 and end the search instead of
  // wrapping to 0. With the old group's 1, 2 and 3 gone and 4 held by another group, four new
  // images get 1, 2, 3 and 5.
  std::uint32_t next = 1;
  for (const IconImage& image : images) {
    while (next <= 0xFFFF && taken.count(static_cast<std::uint16_t>(next)) != 0) ++next;
    if (next > 0xFFFF) return Unsound("No resource number is left for an icon image");
    // Size, colours and byte count come from the icon file's directory; the number is set here and
    // must equal the item's name, as that is how the group finds its image.
    IconEntry entry = image.entry;
    entry.id = static_cast<std::uint16_t>(next++);
    entries.push_back(entry);
    ResourceItem item;
    item.type = ResourceKey::Id(kResourceIcon);
    item.name = ResourceKey::Id(entry.id);
    item.language = language;
    item.data.assign(image.bytes.data(), image.bytes.data() + image.bytes.size());
    items.push_back(std::move(item));
  }
  // Re-found: the vector may have moved.
  group = FindItem(items, kResourceGroupIcon);
  // A stub without an icon group gets one; otherwise the existing item keeps its name and language
  // and only its data changes.
  if (group == nullptr) {
    ResourceItem item;
    item.type = ResourceKey::Id(kResourceGroupIcon);
    item.name = ResourceKey::Id(kMainResourceId);
    item.language = language;
    items.push_back(std::move(item));
    group = &items.back();
  }
  group->data = BuildIconGroup(entries);
  return platform::Success();
}

Result ReplaceVersion(std::vector<ResourceItem>& items, const Identity& identity) {
  ResourceItem* item = FindItem(items, kResourceVersion);
  // Without a version resource the edits start from an empty block; with one they start from the
  // stub's own values, so what the identity leaves out is carried over. A resource that does not
  // parse is an error and is not replaced by an empty one.
  VersionBlock block = VersionBlock::Empty();
  if (item != nullptr) {
    const Result parsed = ParseVersionBlock(ByteView(item->data.data(), item->data.size()), block);
    if (!parsed) return Unsound("The stub's version resource is not sound");
  }
  if (identity.hasVersion) {
    // The one version given serves as both file and product version.
    block.SetFileVersion(identity.version);
    block.SetProductVersion(identity.version);
  }
  for (const auto& value : identity.strings) {
    std::u16string key;
    std::u16string text;
    if (!Utf8ToUtf16(value.first, key) || !Utf8ToUtf16(value.second, text)) {
      return Unsound("A version value is not UTF-8");
    }
    block.Set(key, text);
  }
  std::vector<std::uint8_t> bytes;
  // Built before the item is added, so a failure leaves `items` as it was.
  const Result built = BuildVersionBlock(block, bytes);
  if (!built) return built;
  if (item == nullptr) {
    ResourceItem added;
    added.type = ResourceKey::Id(kResourceVersion);
    added.name = ResourceKey::Id(kMainResourceId);
    added.language = ResourceKey::Id(kDefaultLanguage);
    items.push_back(std::move(added));
    item = &items.back();
  }
  item->data = std::move(bytes);
  return platform::Success();
}

// Where the value of requestedExecutionLevel's level attribute lies in `text`; false when
// the manifest has none.
bool FindLevel(const std::string& text, std::size_t& begin, std::size_t& end) {
  // For requestedExecutionLevel level="asInvoker", counted from the element's name: the attribute
  // is found at 24, the quote at 30, so begin is 31 and end is 40, and the 9 characters between
  // are the value.
  const std::size_t element = text.find("requestedExecutionLevel");
  if (element == std::string::npos) return false;
  const std::size_t close = text.find('>', element);
  std::size_t at = element;
  for (;;) {
    at = text.find("level", at + 1);
    if (at == std::string::npos || at >= close) return false;
    // The blank before it makes this a whole attribute name; one that merely ends in "level" is
    // passed over and the search goes on. The element's own name cannot match, as its "Level" has
    // a capital.
    const char before = text[at - 1];
    if (before == ' ' || before == '\t' || before == '\r' || before == '\n') break;
  }
  std::size_t p = at + 5;
  while (p < close && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p >= close || text[p] != '=') return false;
  ++p;
  while (p < close && (text[p] == ' ' || text[p] == '\t')) ++p;
  if (p >= close || (text[p] != '"' && text[p] != '\'')) return false;
  // The closing quote must be of the same kind as the opening one and lie inside the tag.
  const std::size_t last = text.find(text[p], p + 1);
  if (last == std::string::npos || last > close) return false;
  begin = p + 1;
  end = last;
  return true;
}

Result ReplaceElevation(std::vector<ResourceItem>& items, const std::string& level) {
  ResourceItem* manifest = FindItem(items, kResourceManifest);
  // Unlike the icon and the version, a manifest is not created when missing; there must be one
  // with a level to overwrite.
  if (manifest == nullptr) return Unsound("The stub has no manifest");
  std::string text(manifest->data.begin(), manifest->data.end());
  std::size_t begin = 0;
  std::size_t end = 0;
  if (!FindLevel(text, begin, end)) {
    return Unsound("The stub's manifest requests no execution level");
  }
  // The text goes in unescaped, so `level` must have passed IsElevationLevel. It may be longer or
  // shorter than the old value, as the whole tree is laid out anew.
  text.replace(begin, end - begin, level);
  manifest->data.assign(text.begin(), text.end());
  return platform::Success();
}

}  // namespace

// Exact, case-sensitive match of the three values a manifest may request.
bool IsElevationLevel(const std::string& level) {
  return level == "asInvoker" || level == "highestAvailable" || level == "requireAdministrator";
}

Result ApplyIdentity(PeImage& image, const Identity& identity) {
  const pe::DataDirectory directory = image.Directory(pe::kDirectoryResource);
  const int old = directory.VirtualAddress == 0 || directory.Size == 0
                      ? -1
                      : SectionHolding(image, directory.VirtualAddress);
  if (old < 0) return Unsound("The stub has no resource section");
  // A reference to the section's header, read only before the sections are changed further down.
  const pe::SectionHeader& oldHeader = image.Section(static_cast<unsigned>(old));
  const ByteView oldBytes(
      image.SectionBody(static_cast<unsigned>(old)),
      std::min(image.SectionBodySize(static_cast<unsigned>(old)), oldHeader.SizeOfRawData));
  // The items own their data, so the section they were read from can be dropped later. All edits
  // happen in this list; an error in the identity is returned before any section is touched.
  std::vector<ResourceItem> items;
  const Result read =
      ReadResourceTree(oldBytes, oldHeader.VirtualAddress, directory.VirtualAddress, items);
  if (!read) return read;
  // Branded before: the tree is the one appended then, last, with the stub's own kept as
  // .rsrc0. The new tree takes its place, so that branding again adds no section and
  // leaves one tree that any reader finds by name.
  const bool ownTree = static_cast<unsigned>(old) + 1 == image.NumberOfSections() &&
                       image.FindSection(kResourceSectionName) == old &&
                       image.FindSection(kStubResourceSectionName) >= 0;
  if (!identity.icon.empty()) {
    const Result icon = ReplaceIcon(items, identity.icon);
    if (!icon) return icon;
  }
  if (identity.hasVersion || !identity.strings.empty()) {
    const Result version = ReplaceVersion(items, identity);
    if (!version) return version;
  }
  if (!identity.elevation.empty()) {
    if (!IsElevationLevel(identity.elevation)) {
      return Result::Failure(platform::kErrorInvalidParameter, "Unknown elevation level");
    }
    const Result elevation = ReplaceElevation(items, identity.elevation);
    if (!elevation) return elevation;
  }
  // The tree's size does not depend on where it lies: measured at 0, then written for the
  // new section's address.
  std::vector<std::uint8_t> tree;
  Result written = WriteResourceTree(items, 0, tree);
  if (!written) return written;
  // What is written must read back, within the reader's limits, as inspect reads it.
  if (tree.size() > kMaxResourceSectionBytes) {
    return Unsound("The resources would be larger than 16 MiB");
  }
  std::vector<ResourceItem> reread;
  const Result readable = ReadResourceTree(ByteView(tree.data(), tree.size()), 0, 0, reread);
  if (!readable) return readable;
  // From here on the image itself changes, so after a later failure it should not be written out.
  if (ownTree) image.DropLastSection();
  const Result fits = image.CheckNewSection(kResourceSectionName, tree.size());
  if (!fits) return fits;
  // The cast loses nothing, as the tree was held to 16 MiB above.
  const Result added =
      image.AddSection(kResourceSectionName, static_cast<std::uint32_t>(tree.size()));
  if (!added) return added;
  const unsigned index = image.NumberOfSections() - 1;
  // ReadIdentity applies the limit to the section's size in the file, which may be rounded up
  // beyond the tree's, so a tree just under the limit can still be refused here.
  if (image.Section(index).SizeOfRawData > kMaxResourceSectionBytes) {
    return Unsound("The resources would be larger than 16 MiB");
  }
  const std::uint32_t rva = image.Section(index).VirtualAddress;
  written = WriteResourceTree(items, rva, tree);
  if (!written) return written;  // cannot differ from the first pass but the address
  // The section was sized from the first pass, so this copy relies on the second pass giving the
  // same number of bytes.
  std::memcpy(image.SectionBody(index), tree.data(), tree.size());
  image.SetDirectory(pe::kDirectoryResource, rva, static_cast<std::uint32_t>(tree.size()));
  // Only a tree that was not dropped is renamed. After a drop the new section has the old index:
  // of five sections the last, 4, goes, and the added one is 4 again, so renaming it would hide
  // the new tree.
  if (!ownTree) image.SetSectionName(static_cast<unsigned>(old), kStubResourceSectionName);
  return platform::Success();
}

namespace {

// The PE checksum over bytes given in pieces: 16-bit words at even file offsets, the
// checksum field itself left out, folded to 16 bits, plus the file's size.
class CheckSumSink final : public ImageSink {
 public:
  explicit CheckSumSink(std::uint32_t checkSumOffset) : skip_(checkSumOffset) {}
  // Pieces may have any length: `at_` is the running file offset and `low_` keeps the low byte of
  // a word that is split between two calls.
  Result Put(const std::uint8_t* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i, ++at_) {
      if (at_ % 2 == 0) {
        low_ = data[i];
      } else {
        Add(at_ - 1, low_ | static_cast<std::uint32_t>(data[i]) << 8);
      }
    }
    return platform::Success();
  }
  // Call it once, after the last piece. An odd last byte counts as a word with a zero high byte:
  // 01 02 03 gives 0x0201 + 0x0003 = 0x0204, plus the size 3 is 0x0207.
  std::uint32_t Finish() {
    if (at_ % 2 != 0) Add(at_ - 1, low_);
    sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
    return static_cast<std::uint32_t>((sum_ & 0xFFFF) + at_);
  }

 private:
  void Add(std::uint64_t wordAt, std::uint32_t word) {
    if (wordAt >= skip_ && wordAt < static_cast<std::uint64_t>(skip_) + 4) return;
    sum_ += word;
    // Folding the carry back in after each word keeps the sum within 16 bits: 0xFFFF + 0x0002 =
    // 0x10001 becomes 0x0002.
    sum_ = (sum_ & 0xFFFF) + (sum_ >> 16);
  }

  std::uint32_t skip_;
  std::uint64_t at_ = 0;
  std::uint64_t sum_ = 0;
  std::uint32_t low_ = 0;
};

}  // namespace

// The same sum for a file already in memory; Put cannot fail, so its result is dropped.
std::uint32_t ImageCheckSum(ByteView file, std::uint32_t checkSumOffset) {
  CheckSumSink sum(checkSumOffset);
  (void)sum.Put(file.data(), file.size());
  return sum.Finish();
}

Result UpdateCheckSum(PeImage& image) {
  // Streamed, so that sections read from their sources are never held whole.
  CheckSumSink sum(image.CheckSumOffset());
  const Result written = image.Write(sum);
  if (!written) return written;
  // The field's old value does not matter, as the sum skips those four bytes.
  image.SetCheckSum(sum.Finish());
  return platform::Success();
}

Result ReadIdentity(const ImageView& image, const platform::ByteSource& file,
                    IdentityReport& report) {
  // Reset first, so nothing of an earlier call remains; after a failure the report may be partly
  // filled.
  report = IdentityReport();
  const pe::DataDirectory directory = image.Directory(pe::kDirectoryResource);
  if (directory.VirtualAddress == 0 || directory.Size == 0) {
    return platform::Success();  // no resources: nothing to report
  }
  const int section = SectionHolding(image, directory.VirtualAddress);
  if (section < 0) return Unsound("The resource directory lies outside every section");
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  image.SectionRange(static_cast<unsigned>(section), offset, size);
  // Tested before the buffer is allocated, as the size comes from the file's own headers.
  if (size > kMaxResourceSectionBytes) {
    static_assert(kMaxResourceSectionBytes == 16u << 20, "the text names 16 MiB");
    return Unsound("The resource section is larger than 16 MiB");
  }
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  const Result got = file.ReadAt(offset, bytes.data(), bytes.size());
  if (!got) return Result::Failure(got.code(), "Reading the resource section");
  std::vector<ResourceItem> items;
  const Result read = ReadResourceTree(ByteView(bytes.data(), bytes.size()),
                                       image.Section(static_cast<unsigned>(section)).VirtualAddress,
                                       directory.VirtualAddress, items);
  if (!read) return read;
  report.hasResources = true;
  if (const ResourceItem* item = FindItem(items, kResourceVersion)) {
    VersionBlock block;
    const Result parsed = ParseVersionBlock(ByteView(item->data.data(), item->data.size()), block);
    if (!parsed) return parsed;
    report.hasVersion = true;
    block.FileVersion(report.fileVersion);
    block.ProductVersion(report.productVersion);
    for (const auto& s : block.strings) {
      report.strings.emplace_back(Utf16ToUtf8(s.first), Utf16ToUtf8(s.second));
    }
  }
  if (const ResourceItem* item = FindItem(items, kResourceManifest)) {
    const std::string text(item->data.begin(), item->data.end());
    std::size_t begin = 0;
    std::size_t end = 0;
    // A manifest without a level is no error and leaves the field as reset, while a version block
    // or icon group that does not parse fails the call. The level is reported as found, whether or
    // not IsElevationLevel knows it.
    if (FindLevel(text, begin, end)) report.elevation = text.substr(begin, end - begin);
  }
  if (const ResourceItem* item = FindItem(items, kResourceGroupIcon)) {
    const Result parsed =
        ParseIconGroup(ByteView(item->data.data(), item->data.size()), report.icons);
    if (!parsed) return parsed;
  }
  return platform::Success();
}

}  // namespace branding
