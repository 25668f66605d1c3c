#include "peimage/ImageMessages.h"
#include "peimage/ImageView.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "ImageBuilder.h"
#include "peimage/ImageFile.h"
#include "peimage/PeImage.h"
#include "platform/byte_source.h"
#include "platform/platform.h"
#include "test_support/Files.h"
#include "test_support/ScratchFolder.h"

namespace {

using peimage::ImageFile;
using peimage::ImageView;
using platform::ByteView;
using test_support::ScratchFolder;
using test_support::WriteFile;
using testing_pe::BuildImage;
using testing_pe::Poke;
using testing_pe::SimpleShape;
using Bytes = std::vector<std::uint8_t>;

constexpr platform::ErrorCode kBadExeFormat = platform::kErrorBadExeFormat;
constexpr platform::ErrorCode kEmpty = platform::kErrorEmpty;

// Empty when the model and the view agree on `file`: the same verdict, and for an image
// the same headers and each section's bytes equal to the model's body up to SizeOfRawData.
std::string Disagreement(const Bytes& file) {
  peimage::PeImage model;
  const platform::ErrorCode modelCode = model.LoadFromBytes(file.data(), file.size()).code();
  ImageView view;
  const platform::Result parsed = view.Parse(ByteView(file.data(), file.size()));
  if (parsed.code() != modelCode) {
    return "model " + std::to_string(modelCode) + ", view " + std::to_string(parsed.code());
  }
  if (!parsed) return view.NumberOfSections() == 0 && !view.IsParsed() ? "" : "refused, not empty";
  if (view.IsPe32Plus() != model.IsPe32Plus()) return "kind";
  if (std::memcmp(&view.FileHeader(), &model.FileHeader(), sizeof(pe::FileHeader)) != 0) {
    return "file header";
  }
  if (view.FileAlignment() != model.FileAlignment() ||
      view.SectionAlignment() != model.SectionAlignment()) {
    return "alignments";
  }
  if (view.NumberOfSections() != model.NumberOfSections()) return "section count";
  for (unsigned i = 0; i < view.NumberOfSections(); ++i) {
    const std::string at = " of section " + std::to_string(i);
    if (std::memcmp(&view.Section(i), &model.Section(i), sizeof(pe::SectionHeader)) != 0) {
      return "header" + at;
    }
    const ByteView bytes = view.SectionBytes(i);
    if (bytes.size() != model.Section(i).SizeOfRawData) return "size" + at;
    if (bytes.size() != 0 && std::memcmp(bytes.data(), model.SectionBody(i), bytes.size()) != 0) {
      return "bytes" + at;
    }
    if (bytes.size() != 0 &&
        (bytes.data() < file.data() || bytes.data() >= file.data() + file.size())) {
      return "bytes" + at + " are not the file's";
    }
    const char* name = reinterpret_cast<const char*>(model.Section(i).Name);
    const std::string text(name, strnlen(name, 8));
    if (view.FindSection(text.c_str()) != model.FindSection(text.c_str())) return "find" + at;
  }
  return "";
}

Bytes ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(ImageView, AgreesWithTheModelOnTheCorpus) {
  const std::string corpus = SETUPKIT_PE_CORPUS;
  std::error_code error;
  if (!std::filesystem::is_directory(corpus, error)) {
    GTEST_SKIP() << "the shared PE corpus is not there: " << corpus
                 << " (the folder SETUPKIT_PE_CORPUS names)";
  }
  unsigned accepted = 0;
  unsigned refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().filename().string().rfind("README", 0) == 0) {
      continue;
    }
    const Bytes file = ReadFile(entry.path());
    EXPECT_EQ(Disagreement(file), "") << entry.path();
    ImageView view;
    (view.Parse(ByteView(file.data(), file.size())) ? accepted : refused) += 1;
  }
  // Both outcomes occur in this corpus; a parser that takes or refuses everything is broken.
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
  std::printf("corpus: %u accepted, %u refused by both\n", accepted, refused);
}

// Every header byte set to a few values, and the file cut at every length, for both
// kinds: whatever the model makes of it, the view makes the same.
TEST(ImageView, AgreesWithTheModelOnDamagedHeadersAndCutFiles) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    testing_pe::ImageShape shape = SimpleShape(3, plus);
    shape.sections[1].sizeOfRawData = 0x123;
    const Bytes good = BuildImage(shape);
    ASSERT_EQ(Disagreement(good), "");
    const std::size_t tableEnd = 0x80 + testing_pe::NtHeadersSize(plus) + 3 * 40;
    for (std::size_t at = 0; at < tableEnd; ++at) {
      for (int value : {0x00, 0xFF, 0x7F, 0x80, good[at] + 1, good[at] - 1}) {
        Bytes file = good;
        file[at] = static_cast<std::uint8_t>(value);
        ASSERT_EQ(Disagreement(file), "") << "byte " << at << " = " << value;
      }
    }
    // Whole fields set to values at the edges of what the model takes: counts, sizes,
    // magics, alignments and offsets at and around the file's end and 32 bits.
    const auto fileSize = static_cast<std::uint32_t>(good.size());
    for (std::size_t at = 0; at + 4 <= tableEnd; at += 2) {
      for (std::uint32_t value : {0u, 1u, 3u, 0x200u, 0x10000u, 0x20000u, 0x80000000u, 0xFFFFF000u,
                                  0xFFFFFFFFu, fileSize - 0x200, fileSize, fileSize + 1}) {
        Bytes file = good;
        Poke<std::uint32_t>(file, at, value);
        ASSERT_EQ(Disagreement(file), "") << "u32 at " << at << " = " << value;
      }
      for (std::uint16_t value : {20, 21, 0xE0, 0xF0, 0x10B, 0x20B, 0xFFFF}) {
        Bytes file = good;
        Poke<std::uint16_t>(file, at, value);
        ASSERT_EQ(Disagreement(file), "") << "u16 at " << at << " = " << value;
      }
    }
    for (std::size_t size = 0; size <= good.size(); ++size) {
      ASSERT_EQ(Disagreement(Bytes(good.begin(), good.begin() + size)), "") << "cut at " << size;
    }
  }
}

TEST(ImageView, RefusesMoreSectionsThanTheModelHolds) {
  for (unsigned count : {20u, 21u}) {
    const Bytes file = BuildImage(SimpleShape(count));
    ImageView view;
    EXPECT_EQ(view.Parse(ByteView(file.data(), file.size())).code(),
              count == 20 ? 0 : kBadExeFormat)
        << count;
    EXPECT_EQ(Disagreement(file), "") << count;
  }
}

TEST(ImageView, GivesSectionBytesInPlaceAndFindsTheFirstExactName) {
  testing_pe::ImageShape shape = SimpleShape(4);
  shape.sections[1].name = ".packet";
  shape.sections[2].name = ".packetX";
  shape.sections[3].name = ".packet";
  shape.sections[3].sizeOfRawData = 0;
  const Bytes file = BuildImage(shape);
  ImageView view;
  ASSERT_TRUE(view.Parse(ByteView(file.data(), file.size())));
  EXPECT_EQ(view.FindSection(".packet"), 1);
  EXPECT_EQ(view.FindSection(".packetX"), 2);
  EXPECT_EQ(view.FindSection(".pack"), -1);
  EXPECT_EQ(view.SectionBytes(1).data(), file.data() + 0xA00);
  EXPECT_EQ(view.SectionBytes(1).size(), 0x200u);
  EXPECT_TRUE(view.SectionBytes(3).empty());
  EXPECT_TRUE(view.SectionBytes(4).empty());
  EXPECT_TRUE(view.SectionBytes(99).empty());

  // A second parse replaces everything, and a failed one leaves nothing behind.
  EXPECT_EQ(view.Parse(ByteView(file.data(), 10)).code(), kBadExeFormat);
  EXPECT_EQ(view.NumberOfSections(), 0u);
  EXPECT_EQ(view.FindSection("s0"), -1);
  EXPECT_TRUE(view.SectionBytes(0).empty());
  EXPECT_EQ(view.Parse(ByteView()).code(), kEmpty);
}

// Each refusal names the check that failed, and the model built from a refused view holds
// nothing. SimpleShape(2): NT headers at 0x80, optional header at 0x98, table at 0x178.
TEST(ImageView, NamesEachRefusal) {
  using peimage::ImageFault;
  constexpr std::size_t kFileHeader = 0x84, kOptional = 0x98, kTable = 0x178;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    ImageFault expected;
  };
  const Case cases[] = {
      {"sound", [](Bytes&) {}, ImageFault::kNone},
      {"empty", [](Bytes& f) { f.clear(); }, ImageFault::kEmpty},
      {"shorter than the DOS header", [](Bytes& f) { f.resize(63); }, ImageFault::kNoDosHeader},
      {"no MZ", [](Bytes& f) { f[1] = 'X'; }, ImageFault::kBadDosSignature},
      {"negative e_lfanew", [](Bytes& f) { Poke<std::int32_t>(f, 0x3C, -8); },
       ImageFault::kNegativeNtOffset},
      {"e_lfanew far past the end", [](Bytes& f) { Poke<std::int32_t>(f, 0x3C, 0x7FFFFFF0); },
       ImageFault::kNtHeadersOutside},
      {"file header cut", [](Bytes& f) { f.resize(kFileHeader + 10); },
       ImageFault::kNtHeadersOutside},
      {"no PE signature", [](Bytes& f) { f[0x81] = 'F'; }, ImageFault::kBadNtSignature},
      {"unknown optional magic", [](Bytes& f) { Poke<std::uint16_t>(f, kOptional, 0x107); },
       ImageFault::kUnknownOptionalMagic},
      {"odd optional header size", [](Bytes& f) { Poke<std::uint16_t>(f, kFileHeader + 16, 0xE8); },
       ImageFault::kOddOptionalHeaderSize},
      {"21 sections", [](Bytes& f) { Poke<std::uint16_t>(f, kFileHeader + 2, 21); },
       ImageFault::kTooManySections},
      {"table cut", [](Bytes& f) { f.resize(kTable + 79); }, ImageFault::kTableOutside},
      {"file alignment 0", [](Bytes& f) { Poke<std::uint32_t>(f, kOptional + 36, 0); },
       ImageFault::kBadFileAlignment},
      {"file alignment above 64 KiB",
       [](Bytes& f) { Poke<std::uint32_t>(f, kOptional + 36, 0x20000); },
       ImageFault::kBadFileAlignment},
      {"section alignment 0x300", [](Bytes& f) { Poke<std::uint32_t>(f, kOptional + 32, 0x300); },
       ImageFault::kBadSectionAlignment},
      {"raw data cut", [](Bytes& f) { f.pop_back(); }, ImageFault::kRawDataOutside},
      {"virtual end past 32 bits",
       [](Bytes& f) {
         Poke<std::uint32_t>(f, kTable + 40 + 12, 0xFFFFF000u);
         Poke<std::uint32_t>(f, kTable + 40 + 8, 0x1001);
       },
       ImageFault::kSectionBeyond32Bits},
  };
  const Bytes good = BuildImage(SimpleShape(2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = good;
    c.mutate(file);
    ImageView view;
    const platform::Result parsed = view.Parse(ByteView(file.data(), file.size()));
    EXPECT_EQ(view.Fault(), c.expected) << peimage::ImageFaultName(view.Fault());
    EXPECT_EQ(parsed.code(), c.expected == ImageFault::kNone    ? 0
                             : c.expected == ImageFault::kEmpty ? kEmpty
                                                                : kBadExeFormat);
    EXPECT_STRNE(peimage::ImageFaultName(c.expected), "unknown");
    peimage::PeImage model;
    EXPECT_EQ(model.FromView(view).ok(), parsed.ok());
    EXPECT_EQ(model.NumberOfSections(), parsed ? 2u : 0u);
  }
  // The names tell the faults apart.
  for (const Case& a : cases) {
    for (const Case& b : cases) {
      if (a.expected != b.expected) {
        EXPECT_STRNE(peimage::ImageFaultName(a.expected), peimage::ImageFaultName(b.expected));
      }
    }
  }
}

// The file owner keeps the view's fault after it let the bytes go, and names no fault for a
// failure of the system.
TEST(ImageFile, KeepsTheFaultOfARefusedFile) {
  const ScratchFolder scratch;
  const std::string missing = scratch.File("missing"), empty = scratch.File("empty"),
                    cut = scratch.File("cut"), good = scratch.File("good");
  WriteFile(empty, Bytes());
  Bytes bytes = BuildImage(SimpleShape(2));
  WriteFile(good, bytes);
  bytes.pop_back();
  WriteFile(cut, bytes);
  const struct {
    const char* path;
    peimage::ImageFault expected;
  } cases[] = {{missing.c_str(), peimage::ImageFault::kNone},
               {empty.c_str(), peimage::ImageFault::kEmpty},
               {cut.c_str(), peimage::ImageFault::kRawDataOutside},
               {good.c_str(), peimage::ImageFault::kNone}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ImageFile image;
    (void)image.Read(cut.c_str());  // a fault left from before must not stay
    for (const char* way : {"open", "read"}) {
      SCOPED_TRACE(way);
      const platform::Result opened = way[0] == 'o' ? image.Open(c.path) : image.Read(c.path);
      EXPECT_EQ(image.Fault(), c.expected);
      EXPECT_EQ(opened.ok(), c.path == good.c_str());
      EXPECT_EQ(image.View().IsParsed(), opened.ok());
    }
  }
}

// Opening a file (headers read, sections on demand) or reading it whole gives what the
// model's Load gives, and the same bytes.
TEST(ImageFile, OpensLikeTheModelsLoad) {
  const ScratchFolder scratch;
  const std::string missing = scratch.File("missing"), empty = scratch.File("empty"),
                    text = scratch.File("text"), good = scratch.File("good");
  WriteFile(empty, Bytes());
  WriteFile(text, std::string("MZ but nothing else follows\r\n"));
  testing_pe::ImageShape shape = SimpleShape(3);
  shape.overlay = 0x100;
  const Bytes bytes = BuildImage(shape);
  WriteFile(good, bytes);

  struct Case {
    const char* path;
    platform::ErrorCode expected;  // 0 for success, 1 for any system error
  };
  const Case cases[] = {{missing.c_str(), 1},
                        {".", 1},  // a folder
                        {empty.c_str(), kEmpty},
                        {text.c_str(), kBadExeFormat},
                        {good.c_str(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const platform::Result loaded = peimage::PeImage().Load(c.path);
    if (c.expected == 1) {
      EXPECT_EQ(peimage::ImageMessageRow(loaded), peimage::kRowFileAccess);
    } else {
      EXPECT_EQ(loaded.code(), c.expected);
    }
    for (const char* way : {"read", "open"}) {
      SCOPED_TRACE(way);
      ImageFile image;
      const platform::Result opened = way[0] == 'r' ? image.Read(c.path) : image.Open(c.path);
      if (c.expected == 1) {
        EXPECT_FALSE(opened);
        EXPECT_NE(opened.code(), kEmpty);
        EXPECT_NE(opened.code(), kBadExeFormat);
      } else {
        EXPECT_EQ(opened.code(), c.expected);
      }
      EXPECT_EQ(image.View().IsParsed(), c.expected == 0);
      if (c.expected != 0) continue;
      const ImageView& view = image.View();
      ASSERT_EQ(image.Source().Size(), bytes.size());
      Bytes whole(bytes.size());
      ASSERT_TRUE(image.Source().ReadAt(0, whole.data(), whole.size()));
      EXPECT_EQ(whole, bytes);
      ASSERT_EQ(view.NumberOfSections(), 3u);
      std::uint64_t offset = 0, size = 0;
      view.SectionRange(2, offset, size);
      EXPECT_EQ(offset, 0xC00u);
      EXPECT_EQ(size, 0x200u);
      Bytes last(0x200);
      ASSERT_TRUE(image.Source().ReadAt(offset, last.data(), last.size()));
      EXPECT_EQ(std::memcmp(last.data(), bytes.data() + 0xC00, 0x200), 0);
      if (way[0] == 'o') {
        // The file, not a copy of it: nothing of it is in memory, the sections are read
        // through the open file.
        EXPECT_TRUE(view.File().empty());
        const platform::FileRangeSource section = image.SectionSource(2);
        ASSERT_EQ(section.Size(), 0x200u);
        Bytes read(0x200);
        ASSERT_TRUE(section.ReadAt(0, read.data(), read.size()));
        EXPECT_EQ(read, last);
      }
    }
  }
}

// A file read through a source: what the parse read, and a read that fails from a given
// offset on (a share or stick gone while the file is open).
class WatchedSource final : public platform::ByteSource {
 public:
  WatchedSource(const Bytes& bytes, std::uint64_t failFrom) : bytes_(bytes), failFrom_(failFrom) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  platform::Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
    if (offset + size > failFrom_) {
      return platform::Result::Failure(platform::kErrorReadFault, "Reading the test file");
    }
    const platform::Result read =
        platform::MemorySource(ByteView(bytes_.data(), bytes_.size())).ReadAt(offset, buffer, size);
    if (read) end_ = std::max<std::uint64_t>(end_, offset + size);
    return read;
  }
  std::uint64_t end() const { return end_; }

 private:
  const Bytes& bytes_;
  std::uint64_t failFrom_;
  mutable std::uint64_t end_ = 0;
};

// Parsed through a source, a file gives the headers the whole file in memory gives, and
// only its headers and section table are read: a large payload costs no read at all.
TEST(ImageView, ReadsOnlyTheHeadersFromASource) {
  testing_pe::ImageShape shape = SimpleShape(3);
  shape.overlay = 1u << 20;
  const Bytes bytes = BuildImage(shape);
  ImageView whole;
  ASSERT_TRUE(whole.Parse(ByteView(bytes.data(), bytes.size())));
  WatchedSource source(bytes, bytes.size());
  ImageView view;
  ASSERT_TRUE(view.Parse(source));
  EXPECT_LE(source.end(), 0x400u);
  EXPECT_EQ(view.FileSize(), bytes.size());
  ASSERT_EQ(view.NumberOfSections(), whole.NumberOfSections());
  for (unsigned i = 0; i < view.NumberOfSections(); ++i) {
    EXPECT_EQ(std::memcmp(&view.Section(i), &whole.Section(i), sizeof(pe::SectionHeader)), 0) << i;
  }
  for (unsigned d = 0; d < pe::kNumberOfDirectories; ++d) {
    EXPECT_EQ(view.Directory(d).VirtualAddress, whole.Directory(d).VirtualAddress) << d;
    EXPECT_EQ(view.Directory(d).Size, whole.Directory(d).Size) << d;
  }
}

// A failed read is the system's failure: returned as it is, with no fault, never taken for
// a verdict on the image.
TEST(ImageView, ReturnsAFailedReadAsItIs) {
  const Bytes bytes = BuildImage(SimpleShape(2));
  for (const std::uint64_t failFrom : {0u, 0x40u, 0x100u}) {
    SCOPED_TRACE(failFrom);
    WatchedSource source(bytes, failFrom);
    ImageView view;
    const platform::Result parsed = view.Parse(source);
    EXPECT_EQ(parsed.code(), platform::kErrorReadFault);
    EXPECT_EQ(view.Fault(), peimage::ImageFault::kNone);
    EXPECT_FALSE(view.IsParsed());
  }
}

}  // namespace
