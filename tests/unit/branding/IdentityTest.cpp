// Writing an identity into a small synthetic image and reading it back: what changes, what
// stays, and the refusals that leave the image as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "IconImages.h"
#include "ImageBuilder.h"
#include "branding/Identity.h"
#include "branding/ResourceTree.h"
#include "branding/VersionBlock.h"
#include "peimage/ImageView.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"

namespace {

using branding::ResourceItem;
using branding::ResourceKey;

constexpr std::uint32_t kResourceRva = 0x2000;  // the second section of SimpleShape
constexpr std::uint32_t kResourceRaw = 0xA00;

ResourceItem Item(std::uint16_t type, std::uint16_t name, const std::string& data) {
  ResourceItem item;
  item.type = ResourceKey::Id(type);
  item.name = ResourceKey::Id(name);
  item.language = ResourceKey::Id(0x409);
  item.data.assign(data.begin(), data.end());
  return item;
}

// Two sections; the second holds `items` as the image's resources.
std::vector<std::uint8_t> StubWith(bool plus, const std::vector<ResourceItem>& items) {
  const testing_pe::ImageShape shape = testing_pe::SimpleShape(2, plus);
  std::vector<std::uint8_t> file = testing_pe::BuildImage(shape);
  std::vector<std::uint8_t> tree;
  EXPECT_TRUE(branding::WriteResourceTree(items, kResourceRva, tree));
  EXPECT_LE(tree.size(), 0x200u);
  std::memcpy(file.data() + kResourceRaw, tree.data(), tree.size());
  const std::size_t directory = static_cast<std::size_t>(shape.lfanew) +
                                testing_pe::DirectoriesOffset(plus) +
                                sizeof(pe::DataDirectory) * pe::kDirectoryResource;
  testing_pe::Poke<std::uint32_t>(file, directory, kResourceRva);
  testing_pe::Poke<std::uint32_t>(file, directory + 4, static_cast<std::uint32_t>(tree.size()));
  return file;
}

std::vector<std::uint8_t> OldGroup() {
  branding::IconEntry a;
  a.width = a.height = 16;
  a.bitCount = 32;
  a.bytesInRes = 4;
  a.id = 1;
  branding::IconEntry b = a;
  b.id = 2;
  return branding::BuildIconGroup({a, b});
}

std::vector<ResourceItem> StubItems(const std::string& manifest) {
  const std::vector<std::uint8_t> group = OldGroup();
  return {Item(3, 1, "old1"), Item(3, 2, "old2"), Item(3, 7, "another group's"),
          Item(14, 1, std::string(group.begin(), group.end())), Item(24, 1, manifest)};
}

std::vector<std::uint8_t> VendorIcon() {
  // One 16x16 bitmap and one PNG.
  const std::vector<std::uint8_t> bitmap = icon_images::Bitmap(16);
  const std::vector<std::uint8_t> png = icon_images::Png();
  std::vector<std::uint8_t> file = {0, 0, 1, 0, 2, 0};
  const std::vector<std::uint8_t>* images[2] = {&bitmap, &png};
  std::uint32_t offset = 6 + 32;
  for (int i = 0; i < 2; ++i) {
    const std::uint8_t size = i == 0 ? 16 : 0;
    const auto length = static_cast<std::uint32_t>(images[i]->size());
    const std::uint8_t entry[16] = {size,
                                    size,
                                    0,
                                    0,
                                    1,
                                    0,
                                    32,
                                    0,
                                    static_cast<std::uint8_t>(length),
                                    static_cast<std::uint8_t>(length >> 8),
                                    0,
                                    0,
                                    static_cast<std::uint8_t>(offset),
                                    static_cast<std::uint8_t>(offset >> 8),
                                    0,
                                    0};
    file.insert(file.end(), entry, entry + 16);
    offset += length;
  }
  for (const auto* image : images) file.insert(file.end(), image->begin(), image->end());
  return file;
}

// The image written out and read back through the view.
struct Written {
  std::vector<std::uint8_t> bytes;
  peimage::ImageView view;
};

void WriteOut(peimage::PeImage& image, Written& out) {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint32_t size = 0;
  ASSERT_TRUE(image.Layout(bytes, size));
  out.bytes.assign(bytes.get(), bytes.get() + size);
  ASSERT_TRUE(out.view.Parse(platform::ByteView(out.bytes.data(), out.bytes.size())));
}

class Identity : public ::testing::TestWithParam<bool> {};

TEST_P(Identity, WritesIconVersionAndElevationAndLeavesTheRest) {
  const std::string manifest =
      "<assembly><requestedExecutionLevel uiAccess='false' level = 'asInvoker'/></assembly>";
  const std::vector<std::uint8_t> stub = StubWith(GetParam(), StubItems(manifest));
  peimage::PeImage image;
  ASSERT_TRUE(image.LoadFromBytes(stub.data(), stub.size()));
  branding::Identity identity;
  identity.icon = VendorIcon();
  identity.hasVersion = true;
  const std::uint16_t version[4] = {5, 6, 7, 8};
  std::memcpy(identity.version, version, sizeof(version));
  identity.strings = {{"CompanyName", "Example \xC3\xA9"}, {"FileVersion", "5.6.7.8"}};
  identity.elevation = "highestAvailable";
  ASSERT_TRUE(branding::ApplyIdentity(image, identity));
  ASSERT_TRUE(branding::UpdateCheckSum(image));

  Written out;
  WriteOut(image, out);
  ASSERT_EQ(out.view.NumberOfSections(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.view.Section(1).Name), 6), ".rsrc0");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.view.Section(2).Name), 5), ".rsrc");
  // The stub's sections keep their bytes.
  for (unsigned i = 0; i < 2; ++i) {
    const platform::ByteView bytes = out.view.SectionBytes(i);
    EXPECT_EQ(std::memcmp(bytes.data(), stub.data() + 0x800 + 0x200 * i, 0x200), 0) << i;
  }
  EXPECT_EQ(image.Directory(pe::kDirectoryResource).VirtualAddress,
            out.view.Section(2).VirtualAddress);
  const std::uint32_t checkSum =
      testing_pe::Peek<std::uint32_t>(out.bytes.data(), image.CheckSumOffset());
  EXPECT_EQ(checkSum,
            branding::ImageCheckSum(platform::ByteView(out.bytes.data(), out.bytes.size()),
                                    image.CheckSumOffset()));

  branding::IdentityReport report;
  ASSERT_TRUE(branding::ReadIdentity(
      out.view, platform::MemorySource(platform::ByteView(out.bytes.data(), out.bytes.size())),
      report));
  EXPECT_TRUE(report.hasVersion);
  EXPECT_EQ(branding::VersionText(report.fileVersion), "5.6.7.8");
  EXPECT_EQ(branding::VersionText(report.productVersion), "5.6.7.8");
  ASSERT_EQ(report.strings.size(), 2u);
  EXPECT_EQ(report.strings[0].second, "Example \xC3\xA9");
  EXPECT_EQ(report.elevation, "highestAvailable");
  ASSERT_EQ(report.icons.size(), 2u);
  EXPECT_EQ(branding::IconWidth(report.icons[1]), 256u);

  std::vector<ResourceItem> items;
  const pe::SectionHeader& section = out.view.Section(2);
  ASSERT_TRUE(branding::ReadResourceTree(out.view.SectionBytes(2), section.VirtualAddress,
                                         section.VirtualAddress, items));
  std::vector<std::uint16_t> icons;
  for (const ResourceItem& item : items) {
    if (item.type.IsId(branding::kResourceIcon)) icons.push_back(item.name.id);
    if (item.type.IsId(branding::kResourceManifest)) {
      EXPECT_EQ(std::string(item.data.begin(), item.data.end()),
                "<assembly><requestedExecutionLevel uiAccess='false' level = "
                "'highestAvailable'/></assembly>");
    }
  }
  // The old group's images go, another group's stays, the new ones take free numbers.
  EXPECT_EQ(icons, (std::vector<std::uint16_t>{1, 2, 7}));
  EXPECT_EQ(report.icons[0].id, 1);
  EXPECT_EQ(report.icons[1].id, 2);
}

TEST_P(Identity, RefusalsLeaveTheImageAsItWas) {
  const std::string noLevel = "<assembly><requestedPrivileges/></assembly>";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> stub;
    branding::Identity identity;
    const char* what;
  };
  branding::Identity elevate;
  elevate.elevation = "requireAdministrator";
  branding::Identity badIcon;
  badIcon.icon = {0, 0, 1, 0, 0, 0};
  branding::Identity tooLong;
  tooLong.strings = {{"CompanyName", std::string(40000, 'x')}};
  std::vector<std::uint8_t> bare = StubWith(GetParam(), StubItems(noLevel));
  const std::size_t directory = 0x80 + testing_pe::DirectoriesOffset(GetParam()) + 16;
  testing_pe::Poke<std::uint64_t>(bare, directory, 0);
  std::vector<ResourceItem> withoutManifest = StubItems(noLevel);
  withoutManifest.pop_back();
  const Case cases[] = {
      {"no resources", bare, elevate, "no resource section"},
      {"no manifest", StubWith(GetParam(), withoutManifest), elevate, "no manifest"},
      {"no level", StubWith(GetParam(), StubItems(noLevel)), elevate, "no execution level"},
      {"icon without images", StubWith(GetParam(), StubItems(noLevel)), badIcon, "no image"},
      {"too long", StubWith(GetParam(), StubItems(noLevel)), tooLong, "too long"},
  };
  for (const Case& c : cases) {
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(c.stub.data(), c.stub.size())) << c.name;
    std::unique_ptr<std::uint8_t[]> before;
    std::uint32_t beforeSize = 0;
    ASSERT_TRUE(image.Layout(before, beforeSize));
    const platform::Result applied = branding::ApplyIdentity(image, c.identity);
    EXPECT_FALSE(applied) << c.name;
    EXPECT_NE(std::string(applied.what() != nullptr ? applied.what() : "").find(c.what),
              std::string::npos)
        << c.name << ": " << (applied.what() != nullptr ? applied.what() : "");
    std::unique_ptr<std::uint8_t[]> after;
    std::uint32_t afterSize = 0;
    ASSERT_TRUE(image.Layout(after, afterSize));
    EXPECT_EQ(afterSize, beforeSize) << c.name;
    EXPECT_EQ(std::memcmp(before.get(), after.get(), beforeSize), 0) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, Identity, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Pe32Plus" : "Pe32";
                         });

}  // namespace
