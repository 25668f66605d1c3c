// The resource tree reader and writer, the icon file and icon group, the version block
// and the checksum: round trips through the writer and the reader, and the faults each
// reader refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "IconImages.h"
#include "branding/IconFile.h"
#include "branding/Identity.h"
#include "branding/ResourceTree.h"
#include "branding/VersionBlock.h"
#include "platform/platform.h"

namespace {

using branding::ResourceItem;
using branding::ResourceKey;
using platform::ByteView;

// Refers to the vector's memory without owning it, so the vector must outlive the use of the view
// and must not grow meanwhile.
ByteView View(const std::vector<std::uint8_t>& bytes) {
  return ByteView(bytes.data(), bytes.size());
}

// A key is either a name or a number, and the flag decides which; the number is left at its
// default here.
ResourceKey Named(const std::u16string& name) {
  ResourceKey key;
  key.named = true;
  key.name = name;
  return key;
}

ResourceItem Item(ResourceKey type, ResourceKey name, std::uint16_t language, std::string data) {
  ResourceItem item;
  item.type = std::move(type);
  item.name = std::move(name);
  item.language = ResourceKey::Id(language);
  item.data.assign(data.begin(), data.end());
  return item;
}

// Overwrites four bytes in place, low byte first, and never grows the vector: at + 4 must not
// exceed its size.
void Put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A read beyond the end fails the test and gives 0, so the caller can go on.
std::uint32_t Get32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  std::uint32_t value = 0;
  EXPECT_TRUE(View(bytes).ReadU32(at, value));
  return value;
}

// Deliberately out of order, so that the sorting is the writer's work. It mixes named and numbered
// keys, has one icon in two languages, and ends with an item without data, which must come back as
// an empty item and not vanish.
std::vector<ResourceItem> SampleItems() {
  return {Item(ResourceKey::Id(16), ResourceKey::Id(1), 0x409, "version"),
          Item(ResourceKey::Id(3), ResourceKey::Id(2), 0x409, "icon two"),
          Item(ResourceKey::Id(3), ResourceKey::Id(1), 0x407, "icon one, German"),
          Item(ResourceKey::Id(3), ResourceKey::Id(1), 0x409, "icon one"),
          Item(Named(u"zeta"), Named(u"Beta"), 0, "named b"),
          Item(Named(u"zeta"), Named(u"alpha"), 0, "named a"),
          Item(Named(u"ALPHA"), ResourceKey::Id(7), 0, "")};
}

TEST(ResourceTree, ReadsBackWhatItWroteInDirectoryOrder) {
  // An address other than 0 makes the data entries differ from plain section offsets, so a mix-up
  // of the two would show.
  constexpr std::uint32_t kRva = 0x1B000;
  std::vector<std::uint8_t> section;
  ASSERT_TRUE(branding::WriteResourceTree(SampleItems(), kRva, section));
  std::vector<ResourceItem> read;
  ASSERT_TRUE(branding::ReadResourceTree(View(section), kRva, kRva, read));
  // Names first, without regard to case, then numbers ascending, at every level.
  const std::vector<std::string> order = {"",         "named a",  "named b", "icon one, German",
                                          "icon one", "icon two", "version"};
  ASSERT_EQ(read.size(), order.size());
  // The data strings serve as labels for the items. By character code "Beta" would come before
  // "alpha", as capitals sort first; expecting "named a" ahead of "named b" tests the comparison
  // without case.
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(std::string(read[i].data.begin(), read[i].data.end()), order[i]) << i;
  }
  EXPECT_EQ(read[0].type.name, u"ALPHA");
  EXPECT_EQ(read[1].name.name, u"alpha");
  EXPECT_TRUE(read[3].type.IsId(3) && read[3].name.IsId(1) && read[3].language.IsId(0x407));
  // The same tree read at another address is refused: its data entries hold addresses.
  EXPECT_FALSE(branding::ReadResourceTree(View(section), kRva + 0x10000, kRva + 0x10000, read));
}

TEST(ResourceTree, WriterRefusesTwoItemsWithTheSameKeys) {
  std::vector<ResourceItem> items = SampleItems();
  // Type 3, name 2 and language 0x409 are taken already. The data differs, so it is the keys alone
  // that make a duplicate.
  items.push_back(Item(ResourceKey::Id(3), ResourceKey::Id(2), 0x409, "again"));
  std::vector<std::uint8_t> section;
  EXPECT_EQ(branding::WriteResourceTree(items, 0, section).code(), platform::kErrorInvalidData);
}

// A one-item tree: root at 0, type directory at 24, name directory at 48, data entry at
// 72, data at 88.
std::vector<std::uint8_t> OneItemTree() {
  // A directory is 16 bytes and each of its entries 8, which gives the steps of 24. A data entry
  // takes 16, so the data follows at 72 + 16 = 88.
  std::vector<std::uint8_t> section;
  EXPECT_TRUE(branding::WriteResourceTree(
      {Item(ResourceKey::Id(24), ResourceKey::Id(1), 0x409, "<assembly/>")}, 0, section));
  // The second word of the root's entry, whose high bit marks a subdirectory. This and the next
  // check pin the layout down, because the fault table below patches fixed offsets.
  EXPECT_EQ(Get32(section, 16 + 4), 0x80000000u | 24);
  EXPECT_EQ(Get32(section, 72), 88u);
  return section;
}

// One fault: the 32-bit word at `at` is replaced by `value`, and the rest of the tree stays sound.
struct TreeFault {
  const char* name;
  std::size_t at;
  std::uint32_t value;
};

TEST(ResourceTree, ReaderRefusesUnsoundTrees) {
  // The entries' second words lie at 20, 44 and 68, one for each level. With the high bit set and
  // offset 0, the one at 44 leads back to the root, which makes the loop. At 12 the upper half is
  // the count of numbered entries: 0x00FF0000 claims 255 of them, 2040 bytes in a section of about
  // 100.
  const TreeFault faults[] = {
      {"data beyond the section", 72, 0x1000},
      {"data size beyond the section", 76, 0x1000},
      {"subdirectory outside", 20, 0x80000000u | 0x7FF0},
      {"leaf at the first level", 20, 72},
      {"directory at the last level", 68, 0x80000000u},
      {"directory loop", 44, 0x80000000u},
      {"name outside", 16, 0x80000000u | 0x7FF0},
      {"entry count beyond the section", 12, 0x00FF0000},
  };
  for (const TreeFault& fault : faults) {
    std::vector<std::uint8_t> section = OneItemTree();
    std::vector<ResourceItem> items;
    // Proves the tree sound before the patch, so the refusal below is due to the fault. It also
    // leaves an item in the list, which makes the check for an empty list afterwards mean
    // something.
    ASSERT_TRUE(branding::ReadResourceTree(View(section), 0, 0, items)) << fault.name;
    Put32(section, fault.at, fault.value);
    const platform::Result read = branding::ReadResourceTree(View(section), 0, 0, items);
    EXPECT_EQ(read.code(), platform::kErrorInvalidData) << fault.name;
    EXPECT_TRUE(items.empty()) << fault.name;
  }
  std::vector<ResourceItem> items;
  const std::vector<std::uint8_t> section = OneItemTree();
  EXPECT_FALSE(branding::ReadResourceTree(View(section), 0x1000, 0x0FFF, items));  // root before
  EXPECT_FALSE(branding::ReadResourceTree(View(section), 0, 0x8000, items));       // root beyond
}

// Icon files.

using icon_images::Bitmap;
using icon_images::Png;

// The two lists run in parallel: sizes[i] goes into the width and height bytes of image i,
// whatever that image really measures.
std::vector<std::uint8_t> IconFile(const std::vector<std::vector<std::uint8_t>>& images,
                                   const std::vector<std::uint8_t>& sizes) {
  // Room for the directory is reserved first, so the images appended below begin behind it and the
  // file's current size is the offset of the next one.
  std::vector<std::uint8_t> file(6 + 16 * images.size(), 0);
  file[2] = 1;
  file[4] = static_cast<std::uint8_t>(images.size());
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t at = 6 + 16 * i;
    file[at] = file[at + 1] = sizes[i];
    file[at + 4] = 1;
    // The entry says 32 bits for any image, including the bitmaps of 1, 8 or 24 bits in the tests
    // below, which still have to load.
    file[at + 6] = 32;
    Put32(file, at + 8, static_cast<std::uint32_t>(images[i].size()));
    // Must be taken before the image is appended. For two images the first offset is 6 + 2 * 16 =
    // 38.
    Put32(file, at + 12, static_cast<std::uint32_t>(file.size()));
    file.insert(file.end(), images[i].begin(), images[i].end());
  }
  return file;
}

TEST(IconFile, ParsesBitmapAndPngImagesAndTheirGroupRoundTrips) {
  const std::vector<std::uint8_t> file = IconFile({Bitmap(16), Png()}, {16, 0});
  std::vector<branding::IconImage> images;
  ASSERT_TRUE(branding::ParseIconFile(View(file), images));
  ASSERT_EQ(images.size(), 2u);
  EXPECT_FALSE(images[0].png);
  EXPECT_TRUE(images[1].png);
  // The entry's width byte is 0, which stands for 256; the group further down keeps the 0 itself.
  EXPECT_EQ(branding::IconWidth(images[1].entry), 256u);
  EXPECT_EQ(std::vector<std::uint8_t>(images[1].bytes.data(),
                                      images[1].bytes.data() + images[1].bytes.size()),
            Png());
  std::vector<branding::IconEntry> entries = {images[0].entry, images[1].entry};
  // An entry in a file locates its image by offset, while one in a group names an icon resource.
  // The numbers are thus set here, 5 and 9, so that neither could be mistaken for an index.
  entries[0].id = 5;
  entries[1].id = 9;
  std::vector<branding::IconEntry> read;
  // The group's bytes are a temporary that lives to the end of this statement, long enough for the
  // parser to fill `read`.
  ASSERT_TRUE(branding::ParseIconGroup(View(branding::BuildIconGroup(entries)), read));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].id, 5);
  EXPECT_EQ(read[1].id, 9);
  EXPECT_EQ(read[0].bytesInRes, images[0].entry.bytesInRes);
  EXPECT_EQ(read[1].width, 0);
}

TEST(IconFile, RefusesFilesThatAreNoIconOrHoldNoImage) {
  const std::vector<std::uint8_t> good = IconFile({Bitmap(16)}, {16});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> file;
    const char* what;
  };
  // Several cases start as the good file and are damaged by index further down. A case added or
  // moved in front of them shifts those indices.
  std::vector<Case> cases = {
      {"empty", {}, "not an icon file"},
      {"cursor", good, "not an icon file"},
      {"reserved word", good, "not an icon file"},
      {"no image", IconFile({}, {}), "holds no image"},
      {"directory cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 14), "cut short"},
      {"image cut", std::vector<std::uint8_t>(good.begin(), good.end() - 1), "outside the file"},
      {"image offset beyond", good, "outside the file"},
      {"empty image", good, "outside the file"},
      {"neither PNG nor bitmap", IconFile({std::vector<std::uint8_t>(64, 7)}, {16}),
       "neither PNG nor a bitmap"},
  };
  // Type 2 marks a cursor file, which otherwise has the same structure.
  cases[1].file[2] = 2;
  cases[2].file[0] = 1;
  // The offset is chosen so that a 32-bit sum wraps: 0xFFFFFFF0 + 1128 gives 1112, which lies
  // inside the 1150-byte file. A check that adds offset and length in 32 bits would let it pass.
  Put32(cases[6].file, 6 + 12, 0xFFFFFFF0u);
  // A length of 0 stays within the file's bounds, yet it counts as outside, since there is no
  // image to read.
  Put32(cases[7].file, 6 + 8, 0);
  for (const Case& c : cases) {
    std::vector<branding::IconImage> images;
    const platform::Result parsed = branding::ParseIconFile(View(c.file), images);
    EXPECT_EQ(parsed.code(), platform::kErrorInvalidData) << c.name;
    EXPECT_NE(std::string(parsed.what() != nullptr ? parsed.what() : "").find(c.what),
              std::string::npos)
        << c.name;
    // A refusal must not hand out images found before the fault.
    EXPECT_TRUE(images.empty()) << c.name;
  }
}

// Images the system would not load are refused; the ones it loads pass, whatever their
// bit count or extra chunks.
TEST(IconFile, TakesOnlyImagesTheSystemDecodes) {
  using icon_images::PngChunk;
  using icon_images::PngHeader;
  using icon_images::PngOf;
  // Sound chunks shared by the PNG cases, which leave one out, reorder them or swap one for a
  // faulty one. PngChunk computes the CRC, so a changed header is refused for its content and not
  // for its CRC.
  const auto ihdr = PngChunk("IHDR", PngHeader(1, 1, 8, 6));
  const auto idat = PngChunk("IDAT", icon_images::PngPixelData({1, 2, 3, 4}));
  const auto iend = PngChunk("IEND", {});
  auto badCrc = ihdr;
  // A chunk ends with its CRC, so this spoils the checksum while the header's fields stay valid.
  badCrc.back() ^= 1;
  auto garbage = icon_images::PngSignature();
  garbage.insert(garbage.end(), 60, 0x5A);
  auto shortBitmap = Bitmap(16);
  // The mask rows come last, so the colour rows are still complete.
  shortBitmap.pop_back();
  auto headerOnly = Bitmap(16);
  headerOnly.resize(40);
  auto oddHeight = Bitmap(16);
  // The height field counts colour and mask rows together, 32 for 16 pixels. An odd 31 cannot be
  // split into two equal halves.
  oddHeight[8] = 31;
  auto rle = Bitmap(16, 8);
  // Offset 16 holds the compression kind, where 0 means plain rows.
  rle[16] = 1;
  auto bitCount7 = Bitmap(16);
  bitCount7[14] = 7;
  auto planes2 = Bitmap(16);
  planes2[12] = 2;
  auto negativeWidth = Bitmap(16);
  // The field is signed, and 0xFFFFFFF0 reads as -16.
  icon_images::PutLittle(negativeWidth, 4, 0xFFFFFFF0u, 4);
  auto paletteMissing = Bitmap(16, 8);
  // Cuts the size of a full palette, 1024 of 1384 bytes. The bytes come off the end, but as
  // palette and pixels are all zero the result equals a bitmap stored without its palette.
  paletteMissing.resize(paletteMissing.size() - 4 * 256);
  auto fewerColors = Bitmap(16, 8);
  fewerColors[32] = 2;  // two palette entries used: the rest of the palette may go
  // What is left is 40 + 2 * 4 + 320 = 368 bytes: header, two palette entries, and 16 rows of 16
  // colour and 4 mask bytes.
  fewerColors.resize(fewerColors.size() - 4 * 254);
  auto tooManyColors = Bitmap(16, 4);
  // Offset 32 is the number of colours used; four bits can tell 16 apart, so 17 is one too many.
  icon_images::PutLittle(tooManyColors, 32, 17, 4);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> image;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"PNG", Png(), true},
      {"PNG with a text chunk", PngOf({ihdr, PngChunk("tEXt", {'a', 0, 'b'}), idat, iend}), true},
      {"PNG of a palette",
       PngOf({PngChunk("IHDR", PngHeader(1, 1, 8, 3)), PngChunk("PLTE", {1, 2, 3}), idat, iend}),
       true},
      {"PNG signature alone", icon_images::PngSignature(), false},
      {"PNG signature and garbage", garbage, false},
      {"PNG header of a wrong CRC", PngOf({badCrc, idat, iend}), false},
      {"PNG of no width", PngOf({PngChunk("IHDR", PngHeader(0, 1, 8, 6)), idat, iend}), false},
      {"PNG of a depth its colour type lacks",
       PngOf({PngChunk("IHDR", PngHeader(1, 1, 4, 6)), idat, iend}), false},
      {"PNG without image data", PngOf({ihdr, iend}), false},
      {"PNG without its end", PngOf({ihdr, idat}), false},
      {"PNG data before the header", PngOf({idat, ihdr, iend}), false},
      {"PNG of a palette it lacks", PngOf({PngChunk("IHDR", PngHeader(1, 1, 8, 3)), idat, iend}),
       false},
      {"PNG with bytes behind its end", PngOf({ihdr, idat, iend, {0, 0, 0, 9, 'I'}}), true},
      {"bitmap of 1 bit", Bitmap(16, 1), true},
      {"bitmap of 8 bits", Bitmap(48, 8), true},
      {"bitmap of 24 bits", Bitmap(20, 24), true},
      {"bitmap of two used colours", fewerColors, true},
      {"bitmap header without pixels", headerOnly, false},
      {"bitmap one byte short of its mask", shortBitmap, false},
      {"bitmap of an odd row count", oddHeight, false},
      {"bitmap compressed", rle, false},
      {"bitmap of 7 bits", bitCount7, false},
      {"bitmap of two planes", planes2, false},
      {"bitmap of a negative width", negativeWidth, false},
      {"bitmap without its palette", paletteMissing, false},
      {"bitmap of more colours than its bits hold", tooManyColors, false},
  };
  for (const Case& c : cases) {
    // The entry claims 16x16 for each image, also for the 48x48 bitmap and the 1x1 PNG, so the
    // cases that load show that this claim is not held against the image.
    const std::vector<std::uint8_t> file = IconFile({c.image}, {16});
    std::vector<branding::IconImage> images;
    const platform::Result parsed = branding::ParseIconFile(View(file), images);
    EXPECT_EQ(static_cast<bool>(parsed), c.loads) << c.name;
    EXPECT_EQ(images.size(), c.loads ? 1u : 0u) << c.name;
  }
}

// The version block.

TEST(VersionBlock, RoundTripsVersionsStringsAndTranslations) {
  branding::VersionBlock block = branding::VersionBlock::Empty();
  const std::uint16_t file[4] = {1, 2, 3, 4};
  // The highest value a part can have next to zeros, to catch parts that are swapped or cut within
  // the pairs they are stored in.
  const std::uint16_t product[4] = {65535, 0, 7, 0};
  block.SetFileVersion(file);
  block.SetProductVersion(product);
  block.Set(u"CompanyName", u"Example \u00e9");
  // An empty value is still a string of the block and has to come back, not be dropped as missing.
  block.Set(u"Empty", u"");
  block.Set(u"ProductName", u"odd length");
  block.Set(u"CompanyName", u"Example Corp");  // replaces, keeps the place
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(branding::BuildVersionBlock(block, bytes));
  branding::VersionBlock read;
  ASSERT_TRUE(branding::ParseVersionBlock(View(bytes), read));
  std::uint16_t parts[4];
  read.FileVersion(parts);
  EXPECT_EQ(branding::VersionText(parts), "1.2.3.4");
  read.ProductVersion(parts);
  EXPECT_EQ(branding::VersionText(parts), "65535.0.7.0");
  // The table's key is the language 0x0409 and code page 0x04B0 in hex. The translation checked
  // below holds the same pair as a number, with the code page in the upper half; the two have to
  // agree.
  EXPECT_EQ(read.tableKey, u"040904b0");
  ASSERT_EQ(read.strings.size(), 3u);
  EXPECT_EQ(read.strings[0].second, u"Example Corp");
  EXPECT_EQ(read.strings[1].second, u"");
  EXPECT_EQ(*read.Find(u"ProductName"), u"odd length");
  EXPECT_EQ(read.translations, std::vector<std::uint32_t>{0x04B00409u});
  // The block's first word is its length.
  EXPECT_EQ(bytes[0] | (bytes[1] << 8), static_cast<int>(bytes.size()));
  // Zeros that pad the block's end (counted in its length) are no further child.
  std::vector<std::uint8_t> padded = bytes;
  padded.insert(padded.end(), 8, 0);
  // The length word has to grow with the padding, both bytes of it, or the zeros would merely lie
  // behind the block and not test its end.
  padded[0] = static_cast<std::uint8_t>(padded.size());
  padded[1] = static_cast<std::uint8_t>(padded.size() >> 8);
  branding::VersionBlock fromPadded;
  ASSERT_TRUE(branding::ParseVersionBlock(View(padded), fromPadded));
  EXPECT_EQ(fromPadded.strings, read.strings);
}

TEST(VersionBlock, RefusesWhatDoesNotFitAndWhatIsNotOne) {
  branding::VersionBlock block = branding::VersionBlock::Empty();
  // 20000 units take 40000 bytes and still fit the block's 16-bit length. The second string of
  // that size brings it to about 80000, beyond 65535.
  block.Set(u"CompanyName", std::u16string(20000, u'x'));
  std::vector<std::uint8_t> bytes;
  ASSERT_TRUE(branding::BuildVersionBlock(block, bytes));
  block.Set(u"ProductName", std::u16string(20000, u'y'));
  EXPECT_EQ(branding::BuildVersionBlock(block, bytes).code(), platform::kErrorInsufficientBuffer);

  ASSERT_TRUE(branding::BuildVersionBlock(branding::VersionBlock::Empty(), bytes));
  branding::VersionBlock read;
  std::vector<std::uint8_t> damaged = bytes;
  // The key starts at 6, behind three 16-bit words.
  damaged[6] = 'X';  // the key
  EXPECT_FALSE(branding::ParseVersionBlock(View(damaged), read));
  damaged = bytes;
  damaged[0] = static_cast<std::uint8_t>(damaged[0] + 4);  // longer than the bytes
  EXPECT_FALSE(branding::ParseVersionBlock(View(damaged), read));
  damaged = bytes;
  // The key has 15 characters and a terminator, 32 bytes from offset 6; the end at 38 is rounded
  // up to a multiple of 4, which gives 40.
  damaged[40] ^= 0xFF;  // the fixed information's signature
  EXPECT_FALSE(branding::ParseVersionBlock(View(damaged), read));
}

TEST(VersionBlock, VersionTexts) {
  const struct {
    const char* text;
    bool ok;
    const char* parsed;
  } cases[] = {
      {"1.2.3", true, "1.2.3.0"},
      {"1.2.3.4", true, "1.2.3.4"},
      {"65535.0.0.65535", true, "65535.0.0.65535"},
      {"1.2", false, ""},
      {"1.2.3.4.5", false, ""},
      {"1.2.65536", false, ""},
      {"1..3", false, ""},
      {"1.2.3.", false, ""},
      {".1.2.3", false, ""},
      {"1.2.-3", false, ""},
      {"1.2.3a", false, ""},
      {"", false, ""},
      {"99999999999999999999.1.1", false, ""},
  };
  for (const auto& c : cases) {
    std::uint16_t parts[4] = {9, 9, 9, 9};
    EXPECT_EQ(branding::ParseVersionText(c.text, parts), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(branding::VersionText(parts), c.parsed) << c.text;
    }
  }
}

TEST(VersionBlock, Utf8Conversion) {
  std::u16string out;
  // One character each of one, two, three and four bytes. The last lies above U+FFFF and becomes
  // two units, a surrogate pair, which the way back has to join again.
  ASSERT_TRUE(branding::Utf8ToUtf16("A\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80", out));
  EXPECT_EQ(out, u"A\u00e9\u4e16\U0001F600");
  EXPECT_EQ(branding::Utf16ToUtf8(out), "A\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80");
  // In order: a lead byte alone, two overlong forms, an encoded surrogate (U+D800), a value above
  // U+10FFFF, a byte that UTF-8 does not use, and a continuation byte without a lead.
  const char* invalid[] = {"\xC3", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                           "\xFF", "\x80"};
  for (const char* text : invalid) EXPECT_FALSE(branding::Utf8ToUtf16(text, out)) << text;
}

TEST(VersionBlock, ControlCharactersAreNamed) {
  struct Case {
    // A std::string and not a plain pointer, because one case holds a zero byte: its length of 12
    // is 7 + 1 + 4, and a pointer would end the text at "Example".
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"Example Corp", ""},
      {"Caf\xC3\xA9 \xE4\xB8\x96 \xC2\xA0(c)", ""},  // U+00A0 follows the C1 range
      {std::string("Example\0Corp", 12), "U+0000"},
      {"tab\there", "U+0009"},
      {"line\r\n", "U+000D"},
      {"\x1F", "U+001F"},
      {"del\x7F", "U+007F"},
      {"next line \xC2\x85", "U+0085"},
      {"\xC2\x80 and \xC2\x9F", "U+0080"},
  };
  // With several control characters the first one is named: the text ending in \r\n gives U+000D.
  // An empty result means there is none.
  for (const Case& c : cases) EXPECT_EQ(branding::ControlCharacterIn(c.text), c.expected) << c.text;
}

TEST(CheckSum, SumsWordsWithCarryLeavesOutItsFieldAndAddsTheLength) {
  // Nine bytes: two words to add, the 4-byte checksum field, and one byte left over. The length,
  // 9, is added at the end.
  std::vector<std::uint8_t> file = {0xFF, 0xFF, 0x02, 0x00, 0xAA, 0xBB, 0xCC, 0xDD, 0x05};
  // 0xFFFF + 2 folds to 0x0002; the field at 4 is left out; the odd last byte counts alone.
  EXPECT_EQ(branding::ImageCheckSum(View(file), 4), 0x0002u + 0x05u + 9u);
  // A change inside the field must not alter the sum. The byte stays 0 for the last check, which
  // is why that one counts 0x00AA there and not 0xBBAA.
  file[5] = 0;
  EXPECT_EQ(branding::ImageCheckSum(View(file), 4), 0x0002u + 0x05u + 9u);
  // Everything counts when the field lies beyond the file: 0x0002 + 0x00AA + 0xDDCC + 5 + 9.
  EXPECT_EQ(branding::ImageCheckSum(View(file), 0x100), 0xDE86u);
}

}  // namespace
