#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "peimage/ImageMessages.h"
#include "peimage/PeImage.h"
#include "platform/byte_source.h"
#include "platform/platform.h"
#include "test_support/Files.h"
#include "test_support/ScratchFolder.h"

namespace {

using test_support::ReadBytes;
using test_support::ScratchFolder;
using test_support::WriteFile;
using testing_pe::BuildImage;
using testing_pe::ImageShape;
using testing_pe::Peek;
using testing_pe::Poke;
using testing_pe::SimpleShape;
using Bytes = std::vector<std::uint8_t>;

std::uint32_t RoundUp(std::uint32_t x, std::uint32_t a) { return (x + a - 1) / a * a; }

Bytes LaidOut(peimage::PeImage& image) {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint32_t size = 0;
  EXPECT_TRUE(image.Layout(bytes, size));
  return bytes ? Bytes(bytes.get(), bytes.get() + size) : Bytes();
}

std::string NameOf(const pe::SectionHeader& s) {
  const char* name = reinterpret_cast<const char*>(s.Name);
  return std::string(name, std::find(name, name + 8, '\0'));
}

// --- Loading -----------------------------------------------------------------------

TEST(PeImageLoad, CopiesHeadersAndPadsBodiesForBothKinds) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    ImageShape shape = SimpleShape(5, plus);
    shape.sections[2].sizeOfRawData = 0x123;  // not a multiple of FileAlignment
    shape.overlay = 0x300;
    const Bytes file = BuildImage(shape);
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));

    EXPECT_EQ(image.IsPe32Plus(), plus);
    EXPECT_EQ(image.FileAlignment(), 0x200u);
    EXPECT_EQ(image.SectionAlignment(), 0x1000u);
    EXPECT_EQ(image.Directory(3).VirtualAddress, 0x4000u);
    ASSERT_EQ(image.NumberOfSections(), 5u);
    const std::size_t table = 0x80 + testing_pe::NtHeadersSize(plus);
    for (unsigned i = 0; i < 5; ++i) {
      const pe::SectionHeader& s = image.Section(i);
      EXPECT_EQ(std::memcmp(&s, file.data() + table + 40 * i, 40), 0) << i;
      ASSERT_EQ(image.SectionBodySize(i), RoundUp(s.SizeOfRawData, 0x200)) << i;
      const std::uint8_t* body = image.SectionBody(i);
      EXPECT_EQ(std::memcmp(body, file.data() + s.PointerToRawData, s.SizeOfRawData), 0) << i;
      for (std::uint32_t k = s.SizeOfRawData; k < image.SectionBodySize(i); ++k) {
        ASSERT_EQ(body[k], 0) << "padding of section " << i << " at " << k;
      }
    }
    for (unsigned i = 5; i < peimage::MaxSections; ++i) {
      EXPECT_EQ(image.Section(i).Name[0], 0) << i;
      EXPECT_EQ(image.SectionBody(i), nullptr) << i;
    }
    EXPECT_EQ(image.FindSection("s3"), 3);
    EXPECT_EQ(image.FindSection("s9"), -1);
  }
}

TEST(PeImageLoad, KeepsTheDosStubOrHasNoneWhenHeadersStartEarly) {
  for (std::int32_t lfanew : {0x80, 0x40, 0x0C}) {
    SCOPED_TRACE(lfanew);
    ImageShape shape = SimpleShape(2);
    shape.lfanew = lfanew;
    const Bytes file = BuildImage(shape);
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));
    const Bytes out = LaidOut(image);
    ASSERT_GE(out.size(), 0x800u);
    // Everything up to the section table, stub included, is written back unchanged
    // apart from the fields that AlignSections owns.
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 0x40, out.begin()));
    if (lfanew > 0x40) {
      EXPECT_TRUE(std::equal(file.begin() + 0x40, file.begin() + lfanew, out.begin() + 0x40));
    }
    peimage::PeImage again;
    ASSERT_TRUE(again.LoadFromBytes(out.data(), out.size()));
    EXPECT_EQ(again.NumberOfSections(), 2u);
    EXPECT_EQ(std::memcmp(again.SectionBody(1), image.SectionBody(1), 0x200), 0);
  }
}

struct RefusalCase {
  const char* what;
  std::function<void(Bytes&)> mutate;
  platform::ErrorCode expected;
};

// SimpleShape(2): NT headers at 0x80, optional header at 0x98, section table at 0x178,
// raw data from 0x800 to 0xC00.
constexpr std::size_t kFileHeader = 0x84;
constexpr std::size_t kOptional = 0x98;
constexpr std::size_t kTable = 0x178;

TEST(PeImageLoad, RefusesFilesThatCannotBeSoundImages) {
  const RefusalCase cases[] = {
      {"empty", [](Bytes& f) { f.clear(); }, platform::kErrorEmpty},
      {"text",
       [](Bytes& f) {
         f.assign({'h', 'e', 'l', 'l', 'o', '\n'});
       },
       platform::kErrorBadExeFormat},
      {"shorter than the DOS header", [](Bytes& f) { f.resize(63); }, platform::kErrorBadExeFormat},
      {"no MZ", [](Bytes& f) { f[1] = 'X'; }, platform::kErrorBadExeFormat},
      {"negative e_lfanew", [](Bytes& f) { Poke<std::int32_t>(f, 0x3C, -8); },
       platform::kErrorBadExeFormat},
      {"e_lfanew near the end",
       [](Bytes& f) { Poke<std::int32_t>(f, 0x3C, static_cast<std::int32_t>(f.size() - 20)); },
       platform::kErrorBadExeFormat},
      {"e_lfanew far past the end", [](Bytes& f) { Poke<std::int32_t>(f, 0x3C, 0x7FFFFFF0); },
       platform::kErrorBadExeFormat},
      {"no PE signature", [](Bytes& f) { f[0x81] = 'F'; }, platform::kErrorBadExeFormat},
      {"unknown optional header magic", [](Bytes& f) { Poke<std::uint16_t>(f, kOptional, 0x107); },
       platform::kErrorBadExeFormat},
      {"PE32+ magic with a PE32 optional header",
       [](Bytes& f) { Poke<std::uint16_t>(f, kOptional, 0x20B); }, platform::kErrorBadExeFormat},
      {"non-standard SizeOfOptionalHeader",
       [](Bytes& f) { Poke<std::uint16_t>(f, kFileHeader + 16, 0xE8); },
       platform::kErrorBadExeFormat},
      {"21 sections", [](Bytes& f) { Poke<std::uint16_t>(f, kFileHeader + 2, 21); },
       platform::kErrorBadExeFormat},
      {"section table past the end", [](Bytes& f) { f.resize(kTable + 79); },
       platform::kErrorBadExeFormat},
      {"raw data past the end", [](Bytes& f) { f.pop_back(); }, platform::kErrorBadExeFormat},
      {"raw size wrapping 32 bits",
       [](Bytes& f) { Poke<std::uint32_t>(f, kTable + 40 + 16, 0xFFFFFF00u); },
       platform::kErrorBadExeFormat},
      {"FileAlignment 0", [](Bytes& f) { Poke<std::uint32_t>(f, kOptional + 36, 0); },
       platform::kErrorBadExeFormat},
      {"FileAlignment not a power of two",
       [](Bytes& f) { Poke<std::uint32_t>(f, kOptional + 36, 0x300); },
       platform::kErrorBadExeFormat},
      {"FileAlignment above 64 KiB",
       [](Bytes& f) { Poke<std::uint32_t>(f, kOptional + 36, 0x20000); },
       platform::kErrorBadExeFormat},
      {"SectionAlignment 0", [](Bytes& f) { Poke<std::uint32_t>(f, kOptional + 32, 0); },
       platform::kErrorBadExeFormat},
      {"virtual end past 32 bits",
       [](Bytes& f) {
         Poke<std::uint32_t>(f, kTable + 40 + 12, 0xFFFFF000u);
         Poke<std::uint32_t>(f, kTable + 40 + 8, 0x1001);
       },
       platform::kErrorBadExeFormat},
  };
  const Bytes good = BuildImage(SimpleShape(2));
  {
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(good.data(), good.size())) << "the base image";
  }
  for (const RefusalCase& c : cases) {
    Bytes file = good;
    c.mutate(file);
    peimage::PeImage image;
    EXPECT_EQ(image.LoadFromBytes(file.data(), file.size()).code(), c.expected) << c.what;
    EXPECT_FALSE(image.IsLoaded()) << c.what;
    EXPECT_EQ(image.NumberOfSections(), 0u) << c.what;
    EXPECT_EQ(image.SectionBody(0), nullptr) << c.what;
  }
}

TEST(PeImageLoad, FromFiles) {
  const ScratchFolder scratch;
  const std::string missing = scratch.File("missing"), empty = scratch.File("empty"),
                    text = scratch.File("text"), good = scratch.File("good");
  WriteFile(empty, Bytes());
  WriteFile(text, std::string("MZ but nothing else follows\r\n"));
  const Bytes bytes = BuildImage(SimpleShape(3));
  WriteFile(good, bytes);

  EXPECT_EQ(peimage::PeImage().Load(missing.c_str()).code(), platform::kErrorFileNotFound);
  EXPECT_EQ(peimage::PeImage().Load(empty.c_str()).code(), platform::kErrorEmpty);
  EXPECT_EQ(peimage::PeImage().Load(text.c_str()).code(), platform::kErrorBadExeFormat);
  // A folder cannot be read as an image: a file access error, whatever the system says.
  EXPECT_EQ(peimage::ImageMessageRow(peimage::PeImage().Load(".")), peimage::kRowFileAccess);
  EXPECT_EQ(peimage::ImageMessageRow(peimage::PeImage().Load(missing.c_str())),
            peimage::kRowFileAccess);

  peimage::PeImage fromFile, fromBytes;
  ASSERT_TRUE(fromFile.Load(good.c_str()));
  ASSERT_TRUE(fromBytes.LoadFromBytes(bytes.data(), bytes.size()));
  EXPECT_EQ(LaidOut(fromFile), LaidOut(fromBytes));
}

// --- Appending sections ----------------------------------------------------------

// Two sections, the last at raw 0x9B200 + 0x2000 and virtual 0x9F000 + 0x2000.
ImageShape WorkedExampleShape() {
  ImageShape shape;
  shape.sections = {{".text", 0x1000, 0x9E000, 0x400, 0x9AE00},
                    {".rsrc", 0x9F000, 0x2000, 0x9B200, 0x2000}};
  return shape;
}

TEST(PeImageAddSection, WorkedExampleOfTwoPayloads) {
  const Bytes file = BuildImage(WorkedExampleShape());
  peimage::PeImage image;
  ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));

  ASSERT_TRUE(image.AddSection(".init", 0x292F9A));
  const pe::SectionHeader* init = &image.Section(2);
  EXPECT_EQ(init->PointerToRawData, 0x9D200u);
  EXPECT_EQ(init->SizeOfRawData, 0x293000u);
  EXPECT_EQ(init->VirtualAddress, 0xA1000u);
  EXPECT_EQ(init->VirtualSize, 0x293000u);
  EXPECT_EQ(init->Characteristics, 0xC0000040u);

  ASSERT_TRUE(image.AddSection(".packet", 0x35841D1));
  const pe::SectionHeader* packet = &image.Section(3);
  EXPECT_EQ(packet->PointerToRawData, 0x330200u);
  EXPECT_EQ(packet->SizeOfRawData, 0x3584200u);
  EXPECT_EQ(packet->VirtualAddress, 0x334000u);
  EXPECT_EQ(packet->VirtualSize, 0x3585000u);
  EXPECT_EQ(NameOf(*packet), ".packet");
  EXPECT_EQ(image.SectionBodySize(3), 0x3584200u);
  EXPECT_EQ(image.NumberOfSections(), 4u);

  const Bytes out = LaidOut(image);
  EXPECT_EQ(image.SizeOfImage(), 0x38B9000u);
  EXPECT_EQ(out.size(), 0x38B4400u);
}

// The table's last entry is not always the furthest: the new section goes behind every
// section's raw and virtual end, so it never lies over another section or the headers.
TEST(PeImageAddSection, GoesBehindTheFurthestSectionWhateverTheTableOrder) {
  struct Case {
    const char* label;
    std::vector<testing_pe::SectionShape> sections;
    std::uint32_t rawOffset;
    std::uint32_t virtualAddress;
    std::uint32_t sizeOfHeaders = 0;  // 0: the builder's
  } cases[] = {
      {"last listed lies first",
       {{".text", 0x3000, 0x1800, 0x1400, 0x1800}, {".data", 0x1000, 0x1000, 0x400, 0x1000}},
       0x2C00,
       0x5000},
      {"last listed has no raw data",
       {{".text", 0x1000, 0x1000, 0x400, 0x1000}, {".bss", 0x2000, 0x3000, 0, 0}},
       0x1400,
       0x5000},
      // The loader maps the virtual size and copies no more of the raw data than fits.
      {"virtual size smaller than the raw data",
       {{".text", 0x1000, 0x10, 0x400, 0x2200}},
       0x2600,
       0x2000},
      // Declared headers far beyond the file reserve address space, not file bytes: the
      // file must not grow to their size.
      {"headers declared far beyond the file",
       {{".text", 0x1000, 0x1000, 0x400, 0x1000}},
       0x1400,
       0x70000000,
       0x70000000},
  };
  for (const Case& c : cases) {
    testing_pe::ImageShape shape;
    shape.sections = c.sections;
    if (c.sizeOfHeaders != 0) shape.sizeOfHeaders = c.sizeOfHeaders;
    const Bytes file = BuildImage(shape);
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size())) << c.label;
    ASSERT_TRUE(image.AddSection(".packet", 0x300)) << c.label;
    const pe::SectionHeader* added = &image.Section(image.NumberOfSections() - 1);
    EXPECT_EQ(added->PointerToRawData, c.rawOffset) << c.label;
    EXPECT_EQ(added->VirtualAddress, c.virtualAddress) << c.label;
  }
}

TEST(PeImageAddSection, NewSectionHasZeroBodyAndFullEightCharacterName) {
  const Bytes file = BuildImage(SimpleShape(3));
  peimage::PeImage image;
  ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));
  ASSERT_TRUE(image.AddSection("12345678", 0x10));
  const pe::SectionHeader* added = &image.Section(3);
  EXPECT_EQ(std::memcmp(added->Name, "12345678", 8), 0);
  EXPECT_EQ(added->PointerToRelocations | added->PointerToLinenumbers, 0u);
  EXPECT_EQ(added->NumberOfRelocations | added->NumberOfLinenumbers, 0);
  EXPECT_EQ(image.FindSection("12345678"), 3);
  ASSERT_EQ(image.SectionBodySize(3), 0x200u);
  for (std::uint32_t k = 0; k < 0x200; ++k) ASSERT_EQ(image.SectionBody(3)[k], 0) << k;
  // A second section of the same name goes behind it; lookups find the first.
  ASSERT_TRUE(image.AddSection("12345678", 0));
  EXPECT_EQ(image.Section(4).PointerToRawData, 0x1000u);
  EXPECT_EQ(image.Section(4).SizeOfRawData, 0u);
  EXPECT_EQ(image.FindSection("12345678"), 3);
}

struct AddRefusal {
  const char* what;
  std::function<void(ImageShape&)> shape;
  const char* name;
  std::uint64_t size;
  platform::ErrorCode expected;
};

TEST(PeImageAddSection, RefusesAndChangesNothing) {
  const AddRefusal cases[] = {
      {"20 sections", [](ImageShape& s) { s = SimpleShape(20); }, ".init", 16,
       platform::kErrorNoMoreItems},
      {"table would pass SizeOfHeaders", [](ImageShape& s) { s.sizeOfHeaders = kTable + 80; },
       ".init", 16, platform::kErrorInsufficientBuffer},
      {"table would reach the first section's data",
       [](ImageShape& s) {
         s.lfanew = 0xB0;  // two entries end at 0x1F8, a third would end at 0x220
         s.sections[0].pointerToRawData = 0x200;
       },
       ".init", 16, platform::kErrorInsufficientBuffer},
      {"name of nine characters", [](ImageShape&) {}, "123456789", 16,
       platform::kErrorInsufficientBuffer},
      {"empty name", [](ImageShape&) {}, "", 16, platform::kErrorInsufficientBuffer},
      {"no sections", [](ImageShape& s) { s.sections.clear(); }, ".init", 16,
       platform::kErrorInsufficientBuffer},
      {"size beyond 32 bits", [](ImageShape&) {}, ".init", 0x100000004ull,
       platform::kErrorArithmeticOverflow},
      {"raw end beyond 32 bits", [](ImageShape&) {}, ".init", 0xFFFFF000u,
       platform::kErrorArithmeticOverflow},
      {"virtual end beyond 32 bits",
       [](ImageShape& s) { s.sections[1].virtualAddress = 0xFFFF0000u; }, ".init", 0x20000,
       platform::kErrorArithmeticOverflow},
  };
  for (const AddRefusal& c : cases) {
    ImageShape shape = SimpleShape(2);
    c.shape(shape);
    const Bytes file = BuildImage(shape);
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size())) << c.what;
    const unsigned before = image.NumberOfSections();
    const Bytes laidOut = LaidOut(image);
    EXPECT_EQ(image.CheckNewSection(c.name, c.size).code(), c.expected) << c.what;
    if (c.size <= 0xFFFFFFFFu) {
      EXPECT_EQ(image.AddSection(c.name, static_cast<std::uint32_t>(c.size)).code(), c.expected)
          << c.what;
    }
    EXPECT_EQ(image.NumberOfSections(), before) << c.what;
    if (before < peimage::MaxSections) {
      EXPECT_EQ(image.SectionBody(before), nullptr) << c.what;
    }
    EXPECT_EQ(LaidOut(image), laidOut) << c.what;
  }
}

// --- Aligning and writing --------------------------------------------------------

TEST(PeImageSave, AlignsSectionsDropsOverlayAndClearsDirectories) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    ImageShape shape;
    shape.pe32Plus = plus;
    shape.sections = {{".text", 0x1000, 0x6887C, 0x400, 0x1234},
                      {".bss", 0x6A000, 0x800, 0, 0},
                      {".data", 0x6B080, 0x100, 0x1680, 0x100}};
    shape.overlay = 0x500;  // e.g. a certificate
    const Bytes file = BuildImage(shape);
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));
    const Bytes out = LaidOut(image);

    const pe::SectionHeader& text = image.Section(0);
    EXPECT_EQ(text.VirtualSize, 0x69000u);
    EXPECT_EQ(text.SizeOfRawData, 0x1400u);
    EXPECT_EQ(image.Section(1).SizeOfRawData, 0u);
    EXPECT_EQ(image.Section(1).PointerToRawData, 0u);
    const pe::SectionHeader& data = image.Section(2);
    EXPECT_EQ(data.VirtualAddress, 0x6C000u);
    EXPECT_EQ(data.PointerToRawData, 0x1800u);
    EXPECT_EQ(data.SizeOfRawData, 0x200u);
    EXPECT_EQ(image.SizeOfImage(), 0x6D000u);
    ASSERT_EQ(out.size(), 0x1A00u);

    // The written headers are the model's, at their places.
    const std::size_t nt = 0x80;
    const std::size_t optional = nt + 24;
    EXPECT_EQ(Peek<std::uint32_t>(out.data(), optional + 56), 0x6D000u);   // SizeOfImage
    EXPECT_EQ(Peek<std::uint32_t>(out.data(), optional + 60), 0x400u);     // SizeOfHeaders
    EXPECT_EQ(Peek<std::uint32_t>(out.data(), optional + 64), 0xC0FFEEu);  // CheckSum
    EXPECT_EQ(Peek<std::uint32_t>(out.data(), optional + 16), 0x1234u);    // entry point
    const std::size_t directories = nt + testing_pe::DirectoriesOffset(plus);
    for (unsigned i = 0; i < 16; ++i) {
      const bool cleared = i == 4 || i == 10 || i == 11 || i == 12;
      EXPECT_EQ(Peek<std::uint32_t>(out.data(), directories + 8 * i),
                cleared ? 0u : 0x1000u * (i + 1))
          << i;
      EXPECT_EQ(Peek<std::uint32_t>(out.data(), directories + 8 * i + 4), cleared ? 0u : 0x10u + i)
          << i;
    }
    const std::size_t table = nt + testing_pe::NtHeadersSize(plus);
    EXPECT_EQ(std::memcmp(out.data() + table + 80, &data, 40), 0);
    // Raw data moved with the rounded offsets; padding and gaps are zero.
    EXPECT_TRUE(std::equal(file.begin() + 0x400, file.begin() + 0x1634, out.begin() + 0x400));
    EXPECT_TRUE(std::all_of(out.begin() + 0x1634, out.begin() + 0x1800,
                            [](std::uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(file.begin() + 0x1680, file.begin() + 0x1780, out.begin() + 0x1800));
    EXPECT_TRUE(
        std::all_of(out.begin() + 0x1900, out.end(), [](std::uint8_t b) { return b == 0; }));

    // A second alignment changes nothing.
    EXPECT_EQ(LaidOut(image), out);
  }
}

TEST(PeImageSave, WritesExactlyTheLayoutOverALongerFile) {
  const ScratchFolder scratch;
  const std::string target = scratch.File("out.exe");
  WriteFile(target, Bytes(0x10000, 0xEE));
  const Bytes file = BuildImage(SimpleShape(3));
  peimage::PeImage image;
  ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));
  ASSERT_TRUE(image.AddSection(".init", 0x321));
  std::memset(image.SectionBody(3), 0xAB, 0x321);

  ASSERT_TRUE(image.Save(target.c_str()));
  const Bytes first = ReadBytes(target);
  EXPECT_EQ(first, LaidOut(image));
  EXPECT_EQ(first.size(), 0x1200u);
  ASSERT_TRUE(image.Save(target.c_str()));
  EXPECT_EQ(ReadBytes(target), first);

  peimage::PeImage reloaded;
  ASSERT_TRUE(reloaded.Load(target.c_str()));
  ASSERT_EQ(reloaded.NumberOfSections(), 4u);
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(std::memcmp(&reloaded.Section(i), &image.Section(i), 40), 0) << i;
    EXPECT_EQ(
        std::memcmp(reloaded.SectionBody(i), image.SectionBody(i), image.Section(i).SizeOfRawData),
        0)
        << i;
  }
}

// Reports its size but delivers only the first `delivered` bytes, as a file that another
// program shortened.
class ShortSource final : public platform::ByteSource {
 public:
  ShortSource(const Bytes& bytes, std::size_t delivered) : bytes_(bytes), delivered_(delivered) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  platform::Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset + size > delivered_) {
      return platform::Result::Failure(platform::kErrorHandleEof, "Reading the test bytes");
    }
    std::memcpy(buffer, bytes_.data() + offset, size);
    return platform::Success();
  }

 private:
  const Bytes& bytes_;
  std::size_t delivered_;
};

// A section whose bytes come from a source, longer than one written piece and ending off
// the alignment, is written as the same section held whole in memory.
TEST(PeImageSave, SectionFromASourceWritesTheBytesOfOneHeldWhole) {
  const Bytes file = BuildImage(SimpleShape(3));
  Bytes tail(2 * peimage::PeImage::kWritePiece + 0x1235);
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<std::uint8_t>(i * 13 + 5);
  const std::uint8_t head[4] = {1, 2, 3, 4};
  const auto total = static_cast<std::uint32_t>(sizeof(head) + tail.size());

  peimage::PeImage whole;
  ASSERT_TRUE(whole.LoadFromBytes(file.data(), file.size()));
  ASSERT_TRUE(whole.AddSection(".packet", total));
  std::memcpy(whole.SectionBody(3), head, sizeof(head));
  std::memcpy(whole.SectionBody(3) + sizeof(head), tail.data(), tail.size());

  const platform::MemorySource source(platform::ByteView(tail.data(), tail.size()));
  peimage::PeImage sourced;
  ASSERT_TRUE(sourced.LoadFromBytes(file.data(), file.size()));
  ASSERT_TRUE(sourced.AddSection(".packet", sizeof(head), source, peimage::SectionLoad::kWhole));
  std::memcpy(sourced.SectionBody(3), head, sizeof(head));
  EXPECT_EQ(std::memcmp(&sourced.Section(3), &whole.Section(3), 40), 0);

  const ScratchFolder scratch;
  const std::string target = scratch.File("out.exe");
  ASSERT_TRUE(sourced.Save(target.c_str()));
  EXPECT_EQ(ReadBytes(target), LaidOut(whole));
  EXPECT_EQ(LaidOut(sourced), LaidOut(whole));

  // A source that ends early fails the write with its own error.
  const ShortSource shortened(tail, peimage::PeImage::kWritePiece + 100);
  peimage::PeImage failing;
  ASSERT_TRUE(failing.LoadFromBytes(file.data(), file.size()));
  ASSERT_TRUE(
      failing.AddSection(".packet", sizeof(head), shortened, peimage::SectionLoad::kFirstPage));
  EXPECT_EQ(failing.Save(target.c_str()).code(), platform::kErrorHandleEof);
  std::unique_ptr<std::uint8_t[]> bytes;
  std::uint32_t size = 0;
  EXPECT_FALSE(failing.Layout(bytes, size));
}

// A payload read from the file keeps its raw data whole but maps one page, so the next
// section, and the image's size, follow that page and not the payload.
TEST(PeImageAddSection, FirstPageSectionsMapOnePage) {
  const Bytes file = BuildImage(WorkedExampleShape());
  Bytes tail(0x292F96, 0x5A);
  const platform::MemorySource source(platform::ByteView(tail.data(), tail.size()));
  const std::uint8_t packetTail[4] = {};
  const platform::MemorySource packetSource(platform::ByteView(packetTail, 4));
  for (const peimage::SectionLoad load :
       {peimage::SectionLoad::kWhole, peimage::SectionLoad::kFirstPage}) {
    const bool whole = load == peimage::SectionLoad::kWhole;
    peimage::PeImage image;
    ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));
    ASSERT_TRUE(image.AddSection(".init", 4, source, load));
    ASSERT_TRUE(image.AddSection(".packet", 4, packetSource, load));
    const pe::SectionHeader& init = image.Section(2);
    const pe::SectionHeader& packet = image.Section(3);
    EXPECT_EQ(init.SizeOfRawData, 0x293000u);
    EXPECT_EQ(init.PointerToRawData, 0x9D200u);
    EXPECT_EQ(init.VirtualSize, whole ? 0x293000u : 0x1000u);
    EXPECT_EQ(packet.PointerToRawData, 0x330200u);
    EXPECT_EQ(packet.VirtualAddress, whole ? 0x334000u : 0xA2000u);
    image.AlignSections();
    EXPECT_EQ(image.SizeOfImage(), whole ? 0x335000u : 0xA3000u);
  }
}

TEST(PeImageSave, UnwritableTargetsAreFileAccessErrors) {
  const Bytes file = BuildImage(SimpleShape(1));
  peimage::PeImage image;
  ASSERT_TRUE(image.LoadFromBytes(file.data(), file.size()));
  for (const char* target : {".", "no_such_folder_for_pe_tests/out.exe"}) {
    const platform::Result saved = image.Save(target);
    EXPECT_FALSE(saved) << target;
    EXPECT_EQ(peimage::ImageMessageRow(saved), peimage::kRowFileAccess) << target;
  }
}

}  // namespace
