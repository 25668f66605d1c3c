// The payload dispatch over synthetic images: which section feeds a slot, and both
// dispatchers extracting real packages natively.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "../package/TestTree.h"
#include "../peimage/ImageBuilder.h"
#include "packer/Packer.h"
#include "payload/Dispatch.h"
#include "peimage/ImageView.h"
#include "platform/byte_source.h"
#include "platform/platform.h"
#include "platform/source_range.h"

namespace {

using packagetest::ScratchFolder;
using namespace payload;
using packagetest::Tree;

// One section to append to the test image. An empty body with rawSize 0 gives a section without
// raw data, which is how a section too short for its own size word is made.
struct Payload {
  std::string section;
  std::vector<std::uint8_t> body;  // size word and package, as make mode writes them
  std::uint32_t rawSize = 0;       // 0: the body's size rounded up to 0x200
};

// The size word is passed separately from the package so that a test can store one that disagrees
// with the bytes behind it, such as 0 or a size past the section's end.
std::vector<std::uint8_t> Body(const std::vector<std::uint8_t>& package, std::uint32_t sizeWord) {
  std::vector<std::uint8_t> body(4 + package.size());
  std::memcpy(body.data(), &sizeWord, 4);
  // An empty vector may return a null data(), and memcpy must not be given null even for zero
  // bytes.
  if (!package.empty()) std::memcpy(body.data() + 4, package.data(), package.size());
  return body;
}

// The well-formed case: the size word is the package's real size, so 300 bytes of package give a
// body of 304.
std::vector<std::uint8_t> Body(const std::vector<std::uint8_t>& package) {
  return Body(package, static_cast<std::uint32_t>(package.size()));
}

// An image with a ".text" section followed by the given payload sections.
std::vector<std::uint8_t> BuildInstallerImage(const std::vector<Payload>& payloads) {
  // Section 0 is the ".text" section, so payload i ends up as section i + 1. The loop that fills
  // in the bytes relies on this.
  testing_pe::ImageShape shape = testing_pe::SimpleShape(1);
  shape.sections[0].name = ".text";
  std::uint32_t offset = 0xA00;
  std::uint32_t address = 0x2000;
  for (const Payload& p : payloads) {
    // Raw sizes are rounded up to 0x200 unless the payload sets its own. A body of 304 (0x130)
    // bytes becomes 0x32F & ~0x1FF = 0x200, while an empty body stays at 0.
    const std::uint32_t raw = p.rawSize != 0 || p.body.empty()
                                  ? p.rawSize
                                  : (static_cast<std::uint32_t>(p.body.size()) + 0x1FF) & ~0x1FFu;
    shape.sections.push_back({p.section, address, raw, offset, raw});
    offset += raw;
    // Addresses advance in steps of 0x1000, so a raw size of 0x200 moves the next section on by
    // 0x1000.
    address += (raw + 0xFFF) & ~0xFFFu;
    // A section without raw data rounds to 0 and would share its address with the next one, so it
    // is given a page of its own.
    if (raw == 0) address += 0x1000;
  }
  std::vector<std::uint8_t> file = testing_pe::BuildImage(shape);
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const testing_pe::SectionShape& s = shape.sections[i + 1];
    if (s.sizeOfRawData == 0) continue;
    // Clearing the whole section first makes the bytes after the body zero, whatever the image
    // builder put there. The copy is then capped at the raw size, so an explicit rawSize below the
    // body's size truncates the body instead of running into the next section.
    std::memset(file.data() + s.pointerToRawData, 0, s.sizeOfRawData);
    std::memcpy(file.data() + s.pointerToRawData, payloads[i].body.data(),
                std::min<std::size_t>(payloads[i].body.size(), s.sizeOfRawData));
  }
  return file;
}

// Writes the tree to "src-<name>" inside the scratch folder and packs that folder. Packages made
// in one scratch folder need different names, or their source trees would mix. A packing failure
// is recorded with the failing path but does not stop the test, since EXPECT is the form usable in
// a function that returns a value.
std::vector<std::uint8_t> Pack(const ScratchFolder& scratch, const std::string& name,
                               const Tree& tree) {
  const auto root = scratch.path() / ("src-" + name);
  packagetest::MakeTree(root, tree);
  std::vector<std::uint8_t> package;
  platform::FailureRecord record;
  EXPECT_TRUE(packer::PackFolder(root.string(), package, record)) << record.path;
  return package;
}

// What the search finds: no package, a package, or a damaged section.
enum class Found { kMissing, kFound, kDamaged };

// bodyIndex is read only when a package is expected, so its value has no effect in the other
// cases.
struct FindCase {
  const char* label;
  std::vector<Payload> payloads;
  Found found;
  std::size_t bodyIndex;  // which payload's package is found
};

// Slot 0 is fed by ".init". The two size limits are tested at the edge of a 0x200 raw section: 4 +
// 0x1FC = 0x200 just fits, while 4 + (0x200 - 3) = 0x201 is one byte too many. A size word of 0
// means no package and is not an error, but a section too short to hold the word is. With two
// sections of the same name, the first decides even when it is empty or damaged.
TEST(FindSlotPackage, TakesTheFirstExactlyNamedSoundSection) {
  // The two packages differ in size and content, so returning the second section's package would
  // fail the comparison.
  const std::vector<std::uint8_t> blob(300, 0xAB);
  const std::vector<std::uint8_t> other(100, 0xCD);
  const FindCase cases[] = {
      {"no section", {{".packet", Body(blob)}}, Found::kMissing, 0},
      {"exact name", {{".init", Body(blob)}}, Found::kFound, 0},
      {"other letter case", {{".INIT", Body(blob)}}, Found::kMissing, 0},
      {"longer name", {{".init2", Body(blob)}}, Found::kMissing, 0},
      {"size word 0", {{".init", Body(blob, 0)}}, Found::kMissing, 0},
      {"size word past the raw data", {{".init", Body(blob, 0x200 - 3)}}, Found::kDamaged, 0},
      {"size word filling the raw data",
       {{".init", Body(std::vector<std::uint8_t>(0x1FC, 1))}},
       Found::kFound,
       0},
      {"raw data shorter than the size word", {{".init", {}, 0}}, Found::kDamaged, 0},
      {"first of two", {{".init", Body(blob)}, {".init", Body(other)}}, Found::kFound, 0},
      {"an empty first one decides",
       {{".init", Body(blob, 0)}, {".init", Body(other)}},
       Found::kMissing,
       0},
      {"a broken first one decides",
       {{".init", Body(blob, 0x200 - 3)}, {".init", Body(other)}},
       Found::kDamaged,
       0},
  };
  for (const FindCase& c : cases) {
    const std::vector<std::uint8_t> file = BuildInstallerImage(c.payloads);
    const platform::MemorySource source(platform::ByteView(file.data(), file.size()));
    peimage::ImageView image;
    ASSERT_TRUE(image.Parse(source)) << c.label;
    platform::SourceRange package;
    const platform::Result result = FindSlotPackage(image, source, 0, package);
    // The search reports three outcomes through two values: a failure means damage, and a success
    // with an empty range means there is no package.
    const Found found = !result           ? Found::kDamaged
                        : package.empty() ? Found::kMissing
                                          : Found::kFound;
    EXPECT_EQ(found, c.found) << c.label;
    if (!result) {
      EXPECT_EQ(result.code(), platform::kErrorInvalidData) << c.label;
    }
    if (c.found == Found::kFound) {
      const std::vector<std::uint8_t>& body = c.payloads[c.bodyIndex].body;
      // The size word is not part of the returned range, hence the 4 bytes taken off here and
      // skipped in the comparison below.
      ASSERT_EQ(package.Size(), body.size() - 4) << c.label;
      std::vector<std::uint8_t> read(body.size() - 4);
      ASSERT_TRUE(package.ReadAt(0, read.data(), read.size())) << c.label;
      EXPECT_EQ(std::memcmp(read.data(), body.data() + 4, read.size()), 0) << c.label;
      // A range of the file itself, not a copy.
      const platform::ByteView bytes = package.InMemory();
      EXPECT_TRUE(bytes.data() > file.data() &&
                  bytes.data() + bytes.size() <= file.data() + file.size())
          << c.label;
    }
  }
}

// An installer file read through a source, as the modes read theirs. Reads fail from
// `failFrom` on (a share or stick gone while the file is open).
class Installer final : public platform::ByteSource {
 public:
  // With the default limit no read fails artificially, as no sum of offset and size can exceed
  // UINT64_MAX.
  explicit Installer(std::vector<std::uint8_t> file, std::uint64_t failFrom = UINT64_MAX)
      : file_(std::move(file)), failFrom_(failFrom) {}
  std::uint64_t Size() const override { return file_.size(); }
  platform::Result ReadAt(std::uint64_t offset, void* buffer, std::size_t size) const override {
    // A read fails as a whole if its end passes the limit, even when it starts below it; one
    // ending exactly at the limit succeeds. With failFrom at 0xC00, reading 4 bytes at 0xBFC works
    // and at 0xBFD fails. Reads below the limit keep working, so headers and earlier sections stay
    // usable.
    if (size != 0 && offset + size > failFrom_) {
      return platform::Result::Failure(platform::kErrorReadFault, "Reading the installer");
    }
    return platform::MemorySource(platform::ByteView(file_.data(), file_.size()))
        .ReadAt(offset, buffer, size);
  }
  [[nodiscard]] bool Parse(peimage::ImageView& view) const { return view.Parse(*this).ok(); }

 private:
  std::vector<std::uint8_t> file_;
  std::uint64_t failFrom_;
};

// Each test runs once per dispatcher: the parameter is true for the sequential one and false for
// the threaded one. Both must therefore meet the same expectations.
class Dispatchers : public ::testing::TestWithParam<bool> {
 protected:
  // Parses the image anew and hands both the view and the file to the dispatcher. The view is
  // local, so nothing may use it once this call returns. Tests can replace the slot's work through
  // routine.
  DispatchResult Dispatch(const Installer& file, const char* base,
                          WorkRoutine routine = &ExtractSlot) {
    peimage::ImageView image;
    EXPECT_TRUE(file.Parse(image));
    return GetParam() ? DispatchSlotsSequential(image, file, base, routine)
                      : DispatchSlotsThreaded(image, file, base, routine);
  }
};

TEST_P(Dispatchers, ExtractEachSlotIntoItsFolder) {
  ScratchFolder scratch;
  const Tree init = {{"ZuDarazov.exe", packagetest::SomeBytes(5000, 1)},
                     {"module_config.ini", "[Config]\r\nslient=1\r\n"}};
  // Folders are listed as entries of their own because the extracted tree is compared as a whole,
  // so a missing or additional entry fails the test.
  const Tree product = {{"Bin/", ""},
                        {"Bin/Corvida.exe", packagetest::SomeBytes(70000, 2)},
                        {"data/", ""},
                        {"data/a.bin", packagetest::SomeBytes(3000, 3)}};
  const Installer file(BuildInstallerImage({{".init", Body(Pack(scratch, "init", init))},
                                            {".packet", Body(Pack(scratch, "p", product))}}));

  // The base folder may or may not end with a backslash.
  for (const std::string& base : {scratch.Target("one"), (scratch.path() / "two").string()}) {
    const DispatchResult result = Dispatch(file, base.c_str());
    EXPECT_TRUE(result.present[0] && result.present[1]);
    EXPECT_FALSE(result.AnyFailed());
  }
  for (const char* base : {"one", "two"}) {
    EXPECT_EQ(packagetest::ReadTree(scratch.path() / base / "install_data"), init);
    EXPECT_EQ(packagetest::ReadTree(scratch.path() / base / "cv3_data"), product);
  }
}

TEST_P(Dispatchers, ReportARefusedPackageAndStillExtractTheOtherSlot) {
  ScratchFolder scratch;
  const Tree init = {{"a.txt", "installer side"}};
  std::vector<std::uint8_t> broken = Pack(scratch, "p", {{"b.txt", "product"}});
  // Only the package's content is altered; its size word still matches. The section therefore
  // passes the search, and the fault shows up only when slot 1 is extracted, by which time slot 0
  // is allowed to run.
  broken[16 + 4] = 0xFF;  // chunk 0's offset far outside the package
  broken[16 + 7] = 0x7F;
  const Installer file(BuildInstallerImage(
      {{".init", Body(Pack(scratch, "init", init))}, {".packet", Body(broken)}}));

  const std::string base = scratch.Target("base");
  const DispatchResult result = Dispatch(file, base.c_str());
  EXPECT_TRUE(result.AnyFailed());
  EXPECT_TRUE(result.result[0].ok());
  EXPECT_EQ(result.result[1].code(), platform::kErrorInvalidData);
  EXPECT_EQ(packagetest::ReadTree(scratch.path() / "base" / "install_data"), init);
  EXPECT_FALSE(packagetest::fs::exists(scratch.path() / "base" / "cv3_data"));
}

// A damaged section is known before anything runs: no slot is extracted, so that no
// installer starts on a product that can never be complete.
TEST_P(Dispatchers, ADamagedSectionFailsItsSlotAndNothingIsExtracted) {
  ScratchFolder scratch;
  const std::vector<std::uint8_t> product = Pack(scratch, "p", {{"b.txt", "product"}});
  const Installer file(
      BuildInstallerImage({{".init", Body(Pack(scratch, "init", {{"a.txt", "installer side"}}))},
                           {".packet", Body(product, 0x7FFFFFF0)}}));

  const std::string base = scratch.Target("base");
  const DispatchResult result = Dispatch(file, base.c_str());
  // A damaged section counts as present, which distinguishes it from an image that has no such
  // section.
  EXPECT_TRUE(result.present[1]);
  EXPECT_EQ(result.result[1].code(), platform::kErrorInvalidData);
  // Slot 0 reports no error although it was never extracted, so an ok result alone does not prove
  // that files were written.
  EXPECT_TRUE(result.result[0].ok());
  EXPECT_FALSE(packagetest::fs::exists(scratch.path() / "base"));
}

TEST_P(Dispatchers, RefuseASlotFolderBeyondTheShellLimitWithoutWritingAnything) {
  ScratchFolder scratch;
  const Installer file(
      BuildInstallerImage({{".init", Body(Pack(scratch, "init", {{"a.txt", "x"}}))}}));
  // The name alone is a valid 255 characters, but with a separator and "install_data" it comes to
  // 255 + 1 + 12 = 268, above the Windows MAX_PATH of 260 even before the scratch path is counted.
  const std::string base = scratch.Target(std::string(255, 'b'));
  const DispatchResult result = Dispatch(file, base.c_str());
  EXPECT_EQ(result.result[0].code(), platform::kErrorFilenameExcedRange);
  // Packing left "src-init" in the scratch folder, so it is the second condition, the absence of
  // the base folder, that decides here.
  EXPECT_TRUE(packagetest::fs::is_empty(scratch.path()) ||
              !packagetest::fs::exists(scratch.path() / std::string(255, 'b')));
}

// Missing payloads are not failures: both slots are reported as not present, and not even the base
// folder is created.
TEST_P(Dispatchers, AnImageWithoutPayloadExtractsNothing) {
  ScratchFolder scratch;
  const Installer file(BuildInstallerImage({}));
  const std::string base = scratch.Target("base");
  const DispatchResult result = Dispatch(file, base.c_str());
  EXPECT_FALSE(result.present[0] || result.present[1] || result.AnyFailed());
  EXPECT_FALSE(packagetest::fs::exists(scratch.path() / "base"));
}

// The installer file failing to read: at a slot's size word, the slot fails with the
// read's error before anything is extracted; inside a package, the engine fails that slot
// and removes what it wrote of it.
TEST_P(Dispatchers, AFailedReadOfTheInstallerFailsTheSlot) {
  ScratchFolder scratch;
  const std::vector<std::uint8_t> init = Pack(scratch, "init", {{"a.txt", "installer side"}});
  const std::vector<std::uint8_t> product =
      Pack(scratch, "p", {{"b.bin", packagetest::SomeBytes(20000, 4)}});
  const std::vector<std::uint8_t> bytes =
      BuildInstallerImage({{".init", Body(init)}, {".packet", Body(product)}});
  peimage::ImageView image;
  ASSERT_TRUE(image.Parse(platform::ByteView(bytes.data(), bytes.size())));
  // The file offset of ".packet" serves as the failure point. The sections lie in the file in the
  // order given, so the headers and all of ".init" come before it and remain readable.
  std::uint64_t packet = 0, size = 0;
  image.SectionRange(static_cast<unsigned>(image.FindSection(".packet")), packet, size);

  // In the first case the 4-byte read at packet already passes the limit. In the second the size
  // word reads well and the failure comes halfway through the package, when slot 0 can still be
  // extracted.
  const struct {
    const char* label;
    std::uint64_t failFrom;
    bool installerSideExtracted;
  } cases[] = {{"at the size word", packet, false},
               {"inside the package", packet + 4 + product.size() / 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string base = scratch.Target(c.label);
    // The temporary Installer holds its own copy of the bytes and lives until the end of this
    // statement, so the dispatcher must have finished reading when it returns.
    const DispatchResult result = Dispatch(Installer(bytes, c.failFrom), base.c_str());
    EXPECT_EQ(result.result[1].code(), platform::kErrorReadFault);
    // For the first case this accepts slot 0 either as not present or as failed; the folder check
    // that follows proves that nothing was extracted.
    EXPECT_EQ(result.present[0] && result.result[0].ok(), c.installerSideExtracted);
    EXPECT_EQ(packagetest::fs::exists(scratch.path() / c.label / "install_data"),
              c.installerSideExtracted);
    EXPECT_FALSE(packagetest::fs::exists(scratch.path() / c.label / "cv3_data" / "b.bin"));
  }
}

#if !defined(_WIN32)
// The native build keeps exceptions: an allocation failure escaping one slot's work
// fails that slot only, on a slot thread as well as in place.
platform::Result FailInitSlot(SlotWorkItem& item) {
  // Slot 1 succeeds without extracting anything, so the test can look only at the results, not at
  // folders. On a slot thread the exception has to be caught within that thread, as one leaving a
  // thread's function ends the process through std::terminate.
  if (item.slotIndex == 0) throw std::bad_alloc();
  return platform::Success();
}

TEST_P(Dispatchers, AnEscapingAllocationFailureFailsOnlyItsSlot) {
  ScratchFolder scratch;
  // The packages are real so that both slots are found and their routine gets called.
  const Installer file(
      BuildInstallerImage({{".init", Body(Pack(scratch, "init", {{"a.txt", "a"}}))},
                           {".packet", Body(Pack(scratch, "p", {{"b.txt", "b"}}))}}));
  const std::string base = scratch.Target("base");
  const DispatchResult result = Dispatch(file, base.c_str(), &FailInitSlot);
  EXPECT_EQ(result.result[0].code(), platform::kErrorNotEnoughMemory);
  EXPECT_TRUE(result.result[1].ok());
}
#endif

// The generator gives the two runs readable names in place of an index. GoogleTest requires such
// names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Dispatch, Dispatchers, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? std::string("Sequential") : std::string("Threaded");
                         });

}  // namespace
