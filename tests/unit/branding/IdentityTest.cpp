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
#include "texts/StubTexts.h"

namespace {

using branding::ResourceItem;
using branding::ResourceKey;

constexpr std::uint32_t kResourceRva = 0x2000;  // the second section of SimpleShape
// File offset of that same section: raw data starts at 0x800 and the first section takes 0x200
// bytes, so the second starts at 0xA00. Code that moves the sections in the image builder has to
// keep this and the address above in step.
constexpr std::uint32_t kResourceRaw = 0xA00;

// Language is fixed at 0x409 here; InLanguage changes it afterwards. The data is copied by the
// string's length, so a string built with an explicit length may hold zero bytes.
ResourceItem Item(std::uint16_t type, std::uint16_t name, const std::string& data) {
  ResourceItem item;
  item.type = ResourceKey::Id(type);
  item.name = ResourceKey::Id(name);
  item.language = ResourceKey::Id(0x409);
  item.data.assign(data.begin(), data.end());
  return item;
}

// Two sections; the second holds `items` as the image's resources, in 0x200 bytes or, for
// a stub that carries translations, more.
std::vector<std::uint8_t> StubWith(bool plus, const std::vector<ResourceItem>& items,
                                   std::uint32_t resourceSize = 0x200) {
  // Virtual and raw size change together, so the whole tree is both stored in the file and mapped.
  // It is the last section, so a larger size moves no other section.
  testing_pe::ImageShape shape = testing_pe::SimpleShape(2, plus);
  shape.sections[1].virtualSize = shape.sections[1].sizeOfRawData = resourceSize;
  std::vector<std::uint8_t> file = testing_pe::BuildImage(shape);
  std::vector<std::uint8_t> tree;
  // The writer needs the section's address because the tree's data entries hold image addresses,
  // not offsets. EXPECT is used since an ASSERT cannot return from a function that has a value to
  // give back.
  EXPECT_TRUE(branding::WriteResourceTree(items, kResourceRva, tree));
  // Stops before the copy below would run over the end of the section. The caller then gets an
  // image without resources, and the test is already marked as failed.
  if (tree.size() > resourceSize) {
    ADD_FAILURE() << "the resources take " << tree.size() << " bytes";
    return file;
  }
  std::memcpy(file.data() + kResourceRaw, tree.data(), tree.size());
  // Position of the resource entry in the data directory table. The table starts at a different
  // offset in the two formats, hence the question to DirectoriesOffset.
  const std::size_t directory = static_cast<std::size_t>(shape.lfanew) +
                                testing_pe::DirectoriesOffset(plus) +
                                sizeof(pe::DataDirectory) * pe::kDirectoryResource;
  testing_pe::Poke<std::uint32_t>(file, directory, kResourceRva);
  // The directory gets the size of the tree itself, which may be smaller than the section that
  // holds it; the rest of the section is padding.
  testing_pe::Poke<std::uint32_t>(file, directory + 4, static_cast<std::uint32_t>(tree.size()));
  return file;
}

// A group of two 16x16 icons that names images 1 and 2. The size of 4 bytes matches the data
// "old1" and "old2" in StubItems, so the group and its images agree.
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

// Icon 7 is in no group that OldGroup builds, so replacing that group must not take it away. The
// manifest has to stay last: the refusal test drops it with pop_back.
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
  // The first image follows the 6-byte header and two 16-byte entries, at 38. The bitmap takes 40
  // + (64 + 4) * 16 = 1128 bytes, so the PNG starts at 1166.
  std::uint32_t offset = 6 + 32;
  for (int i = 0; i < 2; ++i) {
    // Width and height are one byte each in an icon directory, and 0 stands for 256. The PNG
    // really is 1x1, so the test below shows that the report takes its width from the entry.
    const std::uint8_t size = i == 0 ? 16 : 0;
    // The entry below stores just the two low bytes of length and offset, which is enough while
    // the whole file stays under 65536 bytes.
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
  // Must be filled before the view is parsed over it, and left alone while the view is in use.
  std::vector<std::uint8_t> bytes;
  peimage::ImageView view;
};

// Results go through `out` because ASSERT needs a function returning void. A failed ASSERT ends
// this helper but not the calling test, which goes on with whatever `out` holds.
void WriteOut(peimage::PeImage& image, Written& out) {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint32_t size = 0;
  ASSERT_TRUE(image.Layout(bytes, size));
  out.bytes.assign(bytes.get(), bytes.get() + size);
  ASSERT_TRUE(out.view.Parse(platform::ByteView(out.bytes.data(), out.bytes.size())));
}

// The parameter picks the image format: true builds PE32+, false PE32. Both run through the same
// tests since the optional header's layout differs between them.
class Identity : public ::testing::TestWithParam<bool> {};

TEST_P(Identity, WritesIconVersionAndElevationAndLeavesTheRest) {
  // The manifest has another attribute in front of `level`, single quotes and blanks around the
  // equals sign, so the edit has to find the value itself and cannot rely on one fixed spelling.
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
  // Strings are given in UTF-8, while a version block holds UTF-16. The accented letter, two bytes
  // here and one unit there, shows that both conversions happen.
  identity.strings = {{"CompanyName", "Example \xC3\xA9"}, {"FileVersion", "5.6.7.8"}};
  identity.elevation = "highestAvailable";
  ASSERT_TRUE(branding::ApplyIdentity(image, identity));
  // The checksum covers the written file, so it comes after the last change to the image; a change
  // made later would leave it stale.
  ASSERT_TRUE(branding::UpdateCheckSum(image));

  Written out;
  WriteOut(image, out);
  // The stub had two sections. The new resources go into a third one at the end called .rsrc,
  // while the section that held the old ones remains in the file as .rsrc0.
  ASSERT_EQ(out.view.NumberOfSections(), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.view.Section(1).Name), 6), ".rsrc0");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.view.Section(2).Name), 5), ".rsrc");
  // The stub's sections keep their bytes.
  for (unsigned i = 0; i < 2; ++i) {
    const platform::ByteView bytes = out.view.SectionBytes(i);
    // Compares with the stub's raw data at 0x800 and 0xA00. The second range is the old resource
    // tree, so this also shows that the resources are not edited in place.
    EXPECT_EQ(std::memcmp(bytes.data(), stub.data() + 0x800 + 0x200 * i, 0x200), 0) << i;
  }
  // The directory must now lead to the new tree, whose root is the first byte of the added
  // section. Otherwise the system would still find the old resources.
  EXPECT_EQ(image.Directory(pe::kDirectoryResource).VirtualAddress,
            out.view.Section(2).VirtualAddress);
  // The stored value is checked against a fresh sum over the written bytes. The sum leaves its own
  // field out, so it comes out the same whether the field is filled in or not.
  const std::uint32_t checkSum =
      testing_pe::Peek<std::uint32_t>(out.bytes.data(), image.CheckSumOffset());
  EXPECT_EQ(checkSum,
            branding::ImageCheckSum(platform::ByteView(out.bytes.data(), out.bytes.size()),
                                    image.CheckSumOffset()));

  branding::IdentityReport report;
  // Reads from the written bytes, not from the edited image object, so the check covers what a
  // later reader of the file would see.
  ASSERT_TRUE(branding::ReadIdentity(
      out.view, platform::MemorySource(platform::ByteView(out.bytes.data(), out.bytes.size())),
      report));
  EXPECT_TRUE(report.hasVersion);
  EXPECT_EQ(branding::VersionText(report.fileVersion), "5.6.7.8");
  // The identity has one version, and it ends up as both the file version and the product version.
  EXPECT_EQ(branding::VersionText(report.productVersion), "5.6.7.8");
  ASSERT_EQ(report.strings.size(), 2u);
  EXPECT_EQ(report.strings[0].second, "Example \xC3\xA9");
  EXPECT_EQ(report.elevation, "highestAvailable");
  ASSERT_EQ(report.icons.size(), 2u);
  EXPECT_EQ(branding::IconWidth(report.icons[1]), 256u);

  std::vector<ResourceItem> items;
  const pe::SectionHeader& section = out.view.Section(2);
  // The two addresses are those of the section and of the tree's root. They are equal because the
  // root lies at the section's start.
  ASSERT_TRUE(branding::ReadResourceTree(out.view.SectionBytes(2), section.VirtualAddress,
                                         section.VirtualAddress, items));
  std::vector<std::uint16_t> icons;
  for (const ResourceItem& item : items) {
    if (item.type.IsId(branding::kResourceIcon)) icons.push_back(item.name.id);
    if (item.type.IsId(branding::kResourceManifest)) {
      // Just the value between the quotes changes from asInvoker to highestAvailable; attribute
      // order, quotes and blanks stay as they were.
      EXPECT_EQ(std::string(item.data.begin(), item.data.end()),
                "<assembly><requestedExecutionLevel uiAccess='false' level = "
                "'highestAvailable'/></assembly>");
    }
  }
  // The old group's images go, another group's stays, the new ones take free numbers.
  EXPECT_EQ(icons, (std::vector<std::uint16_t>{1, 2, 7}));
  // The group's entries must name the numbers under which the images were stored, in the order of
  // the icon file: the bitmap first, then the PNG.
  EXPECT_EQ(report.icons[0].id, 1);
  EXPECT_EQ(report.icons[1].id, 2);
}

// A string-table block of `strings` (UTF-8), as the tool writes one.
std::string Block(const std::vector<std::string>& strings) {
  // A string's place in the vector is its id within the block, so empty strings are needed as
  // fillers: the error code text of the later cases is the ninth string and has id 8.
  std::vector<std::u16string> units(strings.size());
  for (std::size_t i = 0; i < strings.size(); ++i) {
    EXPECT_TRUE(branding::Utf8ToUtf16(strings[i], units[i]));
  }
  std::vector<std::uint8_t> block;
  EXPECT_TRUE(texts::EncodeBlock(units.data(), units.size(), block));
  return std::string(block.begin(), block.end());
}

// Takes the item by value, so the caller's item keeps its own language.
ResourceItem InLanguage(ResourceItem item, std::uint16_t language) {
  item.language = ResourceKey::Id(language);
  return item;
}

// The default language is a resource of two bytes, the low byte of the language id first:
// "\x07\x04" means 0x0407. It is stored under language 0, unlike the tables, whose resource
// language says which translation they are.
ResourceItem DefaultLanguage(const std::string& bytes) {
  return InLanguage(Item(texts::kResourceTypeData, texts::kDefaultLanguageName, bytes), 0);
}

// The image's resources after a round trip through the writer, and what inspect reads.
void ReadBack(const Written& out, std::vector<ResourceItem>& items,
              branding::IdentityReport& report) {
  // The last section holds the resources in force, as ApplyIdentity puts its new tree behind the
  // stub's own sections.
  const unsigned last = out.view.NumberOfSections() - 1;
  const pe::SectionHeader& section = out.view.Section(last);
  ASSERT_TRUE(branding::ReadResourceTree(out.view.SectionBytes(last), section.VirtualAddress,
                                         section.VirtualAddress, items));
  // The result is kept because IdentityFault needs it together with the report to put a failure
  // into words.
  const platform::Result read = branding::ReadIdentity(
      out.view, platform::MemorySource(platform::ByteView(out.bytes.data(), out.bytes.size())),
      report);
  ASSERT_TRUE(read) << branding::IdentityFault(read, report);
}

// All three keys must match; there is no falling back to another language. The pointer leads into
// `items` and holds until that vector changes, and it is null when nothing matches.
const ResourceItem* Find(const std::vector<ResourceItem>& items, std::uint16_t type,
                         std::uint16_t name, std::uint16_t language) {
  for (const ResourceItem& item : items) {
    if (item.type.IsId(type) && item.name.IsId(name) && item.language.IsId(language)) return &item;
  }
  return nullptr;
}

TEST_P(Identity, TranslationsReplaceTheStubsTablesAndReadBackAsTheStubReadsThem) {
  const std::string manifest = "<assembly><requestedExecutionLevel level='asInvoker'/></assembly>";
  // A stub that carries a German table and default already, and resources of other kinds
  // under the same numbers, which are not translations.
  std::vector<ResourceItem> stubItems = StubItems(manifest);
  // Block 1 in German is what the new translations have to displace, together with the default
  // language that points to it.
  stubItems.push_back(InLanguage(Item(texts::kResourceTypeString, 1, Block({"ALT"})), 0x0407));
  stubItems.push_back(DefaultLanguage(std::string("\x07\x04", 2)));
  // These two share the resource types of the translations but not their names: string block 2 is
  // not block 1, and data 1 is not the default language. Replacing by type alone would lose them.
  stubItems.push_back(Item(texts::kResourceTypeString, 2, Block({"other"})));
  stubItems.push_back(Item(texts::kResourceTypeData, 1, "data"));
  // Tables make the tree larger than the usual 0x200 bytes, and StubWith fails the test when the
  // tree does not fit.
  const std::vector<std::uint8_t> stub = StubWith(GetParam(), stubItems, 0x600);
  peimage::PeImage image;
  ASSERT_TRUE(image.LoadFromBytes(stub.data(), stub.size()));

  branding::Identity identity;
  branding::Translation french;
  french.language = 0x040C;
  french.texts[texts::kTitle] = "ERREUR";
  french.texts[texts::kErrorCode] = "Erreur {code}.";
  // A line break inside a text has to survive the trip. A hex escape runs on over further hex
  // digits, so a letter from a to f right after one would need the literal to be split.
  french.texts[texts::kAnotherRun] = "D\xC3\xA9j\xC3\xA0\nEncore";
  branding::Translation japanese;
  japanese.language = 0x0411;
  japanese.texts[texts::kTitle] = "\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC";
  // Given with the higher id first, so the ascending order expected of the report cannot come from
  // the order of input.
  identity.translations = {japanese, french};
  identity.defaultLanguage = 0x040C;
  // Translations alone make an identity worth applying, without an icon, version or strings.
  EXPECT_FALSE(identity.Empty());
  ASSERT_TRUE(branding::ApplyIdentity(image, identity));
  Written out;
  WriteOut(image, out);
  std::vector<ResourceItem> items;
  branding::IdentityReport report;
  ReadBack(out, items, report);

  // The German table and default are gone; the new ones are there, by language id.
  ASSERT_EQ(report.languages.size(), 2u);
  EXPECT_EQ(report.languages[0].language, 0x040C);
  // Texts left empty are not counted: three were set for French and one for Japanese.
  EXPECT_EQ(report.languages[0].texts, 3u);
  EXPECT_EQ(report.languages[1].language, 0x0411);
  EXPECT_EQ(report.languages[1].texts, 1u);
  EXPECT_TRUE(report.hasDefaultLanguage);
  EXPECT_EQ(report.defaultLanguage, 0x040C);
  EXPECT_EQ(Find(items, texts::kResourceTypeString, 1, 0x0407), nullptr);
  const ResourceItem* defaultItem =
      Find(items, texts::kResourceTypeData, texts::kDefaultLanguageName, 0);
  ASSERT_NE(defaultItem, nullptr);
  // 0x040C with its low byte first, the same form that DefaultLanguage builds.
  EXPECT_EQ(defaultItem->data, (std::vector<std::uint8_t>{0x0C, 0x04}));
  EXPECT_NE(Find(items, texts::kResourceTypeString, 2, 0x409), nullptr);
  EXPECT_NE(Find(items, texts::kResourceTypeData, 1, 0x409), nullptr);

  // The stub's reader finds each text at its id, the others absent.
  const ResourceItem* table = Find(items, texts::kResourceTypeString, 1, 0x040C);
  ASSERT_NE(table, nullptr);
  // Runs over the whole block, beyond the texts in use, because a reader steps over the earlier
  // strings to reach an id. A slot without text must still be readable and come out empty.
  for (unsigned id = 0; id < texts::kStringsPerBlock; ++id) {
    platform::ByteView units;
    ASSERT_TRUE(
        texts::BlockString(platform::ByteView(table->data.data(), table->data.size()), id, units))
        << id;
    std::u16string text;
    // Joins two bytes to a unit, low byte first. The bound is written as k + 1 < size because size
    // - 1 would wrap around for an empty string.
    for (std::size_t k = 0; k + 1 < units.size(); k += 2) {
      text.push_back(static_cast<char16_t>(units.data()[k] | units.data()[k + 1] << 8));
    }
    EXPECT_EQ(branding::Utf16ToUtf8(text), id < texts::kTextCount ? french.texts[id] : "") << id;
  }

  // Branded again without translations: the tables stay as they are, byte for byte.
  branding::Identity company;
  company.strings = {{"CompanyName", "Example"}};
  // Applied to the same image, which now carries the translations written above. An identity that
  // gives no translations means keep them, not remove them.
  ASSERT_TRUE(branding::ApplyIdentity(image, company));
  Written again;
  WriteOut(image, again);
  std::vector<ResourceItem> kept;
  ReadBack(again, kept, report);
  // Looks up what the first pass left among the later resources, so a lost or altered table shows
  // up. Version and icon resources are skipped, as branding may rewrite those.
  for (const ResourceItem& item : items) {
    if (!item.type.IsId(texts::kResourceTypeString) && !item.type.IsId(texts::kResourceTypeData)) {
      continue;
    }
    const ResourceItem* same = Find(kept, item.type.id, item.name.id, item.language.id);
    ASSERT_NE(same, nullptr) << item.type.id << "/" << item.name.id << "/" << item.language.id;
    EXPECT_EQ(same->data, item.data);
  }
  // The report was filled once before; a count of 2 and not 4 shows that reading starts it afresh.
  EXPECT_EQ(report.languages.size(), 2u);
}

TEST_P(Identity, TranslationTablesTheStubWouldMisreadAreNotSound) {
  const std::string manifest = "<assembly/>";
  // Title at id 0 and error code at id 8, with the {code} that the error text must contain. The
  // faulty tables below each depart from this in one point.
  const std::string good = Block({"FEHLER", "", "", "", "", "", "", "", "Fehler {code}."});
  // One byte less ends the block in the middle of its last string entry.
  std::string cut = good.substr(0, good.size() - 1);
  const auto table = [](const std::string& block, std::uint16_t language = 0x0407) {
    return InLanguage(Item(texts::kResourceTypeString, 1, block), language);
  };
  const struct {
    const char* name;
    std::vector<ResourceItem> translations;
    const char* fault;  // empty: sound
  } cases[] = {
      {"sound", {table(good), DefaultLanguage(std::string("\x07\x04", 2))}, ""},
      {"block cut short", {table(cut)}, "the translation table de-DE (0x0407) is cut short"},
      {"placeholder missing",
       {table(Block({"", "", "", "", "", "", "", "", "Fehler."}))},
       "the translation table de-DE (0x0407): error-code: lacks {code}"},
      {"placeholder extra", {table(Block({"FEHLER {log}"}))}, "title: has {log}"},
      {"text too long",
       {table(Block({std::string(texts::kMaxTextUnits + 1, 'x')}))},
       "title: is 513 UTF-16 units long"},
      {"default without a table",
       {table(good), DefaultLanguage(std::string("\x0C\x04", 2))},
       "the default language fr-FR (0x040C) has no translation table"},
      {"default of three bytes",
       {table(good), DefaultLanguage(std::string("\x07\x04\x00", 3))},
       "the default language resource is not 2 bytes"},
  };
  for (const auto& c : cases) {
    std::vector<ResourceItem> stubItems = StubItems(manifest);
    for (const ResourceItem& item : c.translations) stubItems.push_back(item);
    Written out;
    // The faulty tables go straight into the stub, since ApplyIdentity would refuse some of them.
    // The larger section is for the overlong text: 513 units alone take 1026 bytes.
    out.bytes = StubWith(GetParam(), stubItems, 0x800);
    ASSERT_TRUE(out.view.Parse(platform::ByteView(out.bytes.data(), out.bytes.size())));
    branding::IdentityReport report;
    const platform::Result read = branding::ReadIdentity(
        out.view, platform::MemorySource(platform::ByteView(out.bytes.data(), out.bytes.size())),
        report);
    if (std::string(c.fault).empty()) {
      EXPECT_TRUE(read) << c.name << ": " << branding::IdentityFault(read, report);
      EXPECT_EQ(report.languages.size(), 1u) << c.name;
      continue;
    }
    EXPECT_FALSE(read) << c.name;
    // Looks for a part of the message, so a case may give just the words that matter, such as
    // "title: has {log}".
    EXPECT_NE(branding::IdentityFault(read, report).find(c.fault), std::string::npos)
        << c.name << ": " << branding::IdentityFault(read, report);
  }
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
  // A valid icon header, type 1, with an image count of 0.
  badIcon.icon = {0, 0, 1, 0, 0, 0};
  branding::Identity tooLong;
  // 40000 units take 80000 bytes, more than the 16-bit length words of a version block can
  // express.
  tooLong.strings = {{"CompanyName", std::string(40000, 'x')}};
  branding::Translation german;
  german.language = 0x0407;
  german.texts[texts::kTitle] = "FEHLER";
  branding::Identity defaultWithoutTable;
  defaultWithoutTable.translations = {german};
  // French as the default while German is the sole table: the stub would be sent to a translation
  // that is not there.
  defaultWithoutTable.defaultLanguage = 0x040C;
  branding::Identity germanTwice;
  germanTwice.translations = {german, german};
  branding::Identity badPlaceholder;
  badPlaceholder.translations = {german};
  // The title is fine but the error text lacks {code}, so one bad text is enough to refuse the
  // translation.
  badPlaceholder.translations[0].texts[texts::kErrorCode] = "Fehler.";
  std::vector<std::uint8_t> bare = StubWith(GetParam(), StubItems(noLevel));
  // Built by hand: the PE header at 0x80, the format's table offset, then two entries of 8 bytes
  // to reach the resource entry.
  const std::size_t directory = 0x80 + testing_pe::DirectoriesOffset(GetParam()) + 16;
  // One 64-bit zero clears both the address and the size, so the image counts as having no
  // resources although the section's bytes are still there.
  testing_pe::Poke<std::uint64_t>(bare, directory, 0);
  std::vector<ResourceItem> withoutManifest = StubItems(noLevel);
  withoutManifest.pop_back();
  const Case cases[] = {
      {"no resources", bare, elevate, "no resource section"},
      {"no manifest", StubWith(GetParam(), withoutManifest), elevate, "no manifest"},
      {"no level", StubWith(GetParam(), StubItems(noLevel)), elevate, "no execution level"},
      {"icon without images", StubWith(GetParam(), StubItems(noLevel)), badIcon, "no image"},
      {"too long", StubWith(GetParam(), StubItems(noLevel)), tooLong, "too long"},
      {"default without a table", StubWith(GetParam(), StubItems(noLevel)), defaultWithoutTable,
       "default language has no translation"},
      {"language twice", StubWith(GetParam(), StubItems(noLevel)), germanTwice, "given twice"},
      {"placeholder missing", StubWith(GetParam(), StubItems(noLevel)), badPlaceholder,
       "not one the stub shows"},
  };
  for (const Case& c : cases) {
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(c.stub.data(), c.stub.size())) << c.name;
    // Laid out before the attempt and again after it. Comparing whole files catches a change
    // anywhere, such as a section added before the fault was noticed.
    std::unique_ptr<std::uint8_t[]> before;
    std::uint32_t beforeSize = 0;
    ASSERT_TRUE(image.Layout(before, beforeSize));
    const platform::Result applied = branding::ApplyIdentity(image, c.identity);
    EXPECT_FALSE(applied) << c.name;
    // A result may come without a text, and building a std::string from a null pointer is
    // undefined, hence the empty string in its place.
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

// Runs each test of the suite once per format; the lambda puts the format into the test's name in
// place of an index.
INSTANTIATE_TEST_SUITE_P(Formats, Identity, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Pe32Plus" : "Pe32";
                         });

}  // namespace
