/*
 * Tests building an installer from a stub image and payload blobs, mostly through the same option
 * parser and make mode that the stub uses. The fixture writes a three-section stub and two blobs
 * into a scratch folder; tests then run make and load the result to check its sections, or check
 * that a failed run left no output file. One test calls the payload library directly, because it
 * has to change a blob between opening it and making the installer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../peimage/ImageBuilder.h"
#include "app/ErrorBox.h"
#include "app/Modes.h"
#include "app/RunLog.h"
#include "cmdline/CmdLineParser.h"
#include "payload/Make.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"
#include "test_support/Files.h"
#include "test_support/ScratchFolder.h"

namespace {

using test_support::Exists;
using test_support::ScratchFolder;
using test_support::WriteFile;
using testing_pe::BuildImage;
using testing_pe::ImageShape;
using testing_pe::Peek;
using testing_pe::SimpleShape;
using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. As 7 is odd, the pattern
// repeats only after 256 bytes, and a blob copied a few bytes off its place does not compare
// equal.
Bytes Blob(std::size_t size, std::uint8_t seed) {
  Bytes blob(size);
  for (std::size_t i = 0; i < size; ++i) blob[i] = static_cast<std::uint8_t>(seed + i * 7);
  return blob;
}

// Members are initialised in the order they are declared, before the constructor's body: the
// scratch folder has to stay above the paths made from it, and the body can then write the files.
class MakeInstallerTest : public ::testing::Test {
 protected:
  MakeInstallerTest() {
    WriteFile(stub, BuildImage(SimpleShape(3)));
    WriteFile(init, initBytes);
    WriteFile(packet, packetBytes);
  }

  // Runs make with options given as on the stub's command line; {INIT}, {PACKET} and
  // {OUT} stand for the scratch files.
  bool Make(std::string options, const char* stubPath = nullptr) {
    const std::pair<const char*, const char*> names[] = {
        {"{INIT}", init.c_str()}, {"{PACKET}", packet.c_str()}, {"{OUT}", out.c_str()}};
    for (const auto& n : names) {
      // Replaces every occurrence, and text behind a placeholder stays: "{INIT}.missing" becomes
      // the path of init.bin with ".missing" added, a file that does not exist.
      for (std::size_t at; (at = options.find(n.first)) != std::string::npos;) {
        options.replace(at, std::strlen(n.first), n.second);
      }
    }
    // The stub and output are added here, so callers pass only the payload options. Without a
    // stubPath the fixture's own stub is used.
    options += std::string(" -in:\"") + (stubPath != nullptr ? stubPath : stub.c_str()) + "\"";
    options += std::string(" -out:\"") + out.c_str() + "\"";
    cmdline::CCmdLineParser parser;
    parser.Parse(options.c_str());
    app::RunLog log;
    return app::RunMakeMode(parser, log);
  }

  // The payload section `index` of the written installer: its size word and blob.
  void ExpectPayload(const peimage::PeImage& image, unsigned index, const char* name,
                     const Bytes& blob) {
    // Leaves only this helper when it fails, but that is enough to keep the lines below from
    // reading a section that is not there.
    ASSERT_LT(index, image.NumberOfSections());
    const pe::SectionHeader& s = image.Section(index);
    EXPECT_EQ(std::memcmp(s.Name, name, std::strlen(name)), 0) << name;
    // The 4-byte size word and the blob, rounded up to the file alignment of 0x200. For 1000
    // bytes, (1000 + 4 + 511) / 512 is 2, which gives 0x400; an empty blob still takes 0x200 for
    // its size word.
    EXPECT_EQ(s.SizeOfRawData, (blob.size() + 4 + 0x1FF) / 0x200 * 0x200) << name;
    const std::uint8_t* body = image.SectionBody(index);
    EXPECT_EQ(Peek<std::uint32_t>(body, 0), blob.size()) << name;
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), body + 4)) << name;
    // What the rounding adds must be zeros. ASSERT stops at the first wrong byte instead of
    // reporting hundreds of them.
    for (std::uint32_t k = static_cast<std::uint32_t>(blob.size()) + 4; k < s.SizeOfRawData; ++k) {
      ASSERT_EQ(body[k], 0) << name << " at " << k;
    }
  }

  const Bytes initBytes = Blob(1000, 1);
  const Bytes packetBytes = Blob(0x1234, 9);
  ScratchFolder scratch;
  const std::string stub = scratch.File("stub.exe");
  const std::string init = scratch.File("init.bin");
  const std::string packet = scratch.File("packet.bin");
  const std::string out = scratch.File("out.exe");
};

// .init has to come first in the file even when .packet is named first. The third set of options
// also covers '/' as the option sign and other letter case. Each round after the first writes over
// the installer of the one before.
TEST_F(MakeInstallerTest, AppendsPayloadsInTableOrderWhateverTheOptionOrder) {
  for (const char* options : {"-.init:{INIT} -.packet:{PACKET}", "-.packet:{PACKET} -.init:{INIT}",
                              "/.PACKET:{PACKET} -.Init:{INIT}"}) {
    SCOPED_TRACE(options);
    ASSERT_TRUE(Make(options));
    peimage::PeImage image;
    ASSERT_TRUE(image.Load(out.c_str()));
    // The stub's three sections keep indexes 0 to 2, so the payloads are found at 3 and 4.
    ASSERT_EQ(image.NumberOfSections(), 5u);
    ExpectPayload(image, 3, ".init", initBytes);
    ExpectPayload(image, 4, ".packet", packetBytes);
  }
}

TEST_F(MakeInstallerTest, EmptyBlobGivesSizeWordZeroAndNoOptionRewritesTheStub) {
  WriteFile(packet, Bytes());
  ASSERT_TRUE(Make("-.packet:{PACKET}"));
  peimage::PeImage image;
  ASSERT_TRUE(image.Load(out.c_str()));
  ASSERT_EQ(image.NumberOfSections(), 4u);
  ExpectPayload(image, 3, ".packet", Bytes());

  // Writes over the installer made above, so finding three sections also shows that nothing of its
  // payload section remains.
  ASSERT_TRUE(Make("-m"));
  peimage::PeImage copy;
  ASSERT_TRUE(copy.Load(out.c_str()));
  EXPECT_EQ(copy.NumberOfSections(), 3u);
  EXPECT_EQ(copy.SizeOfImage(), 0x4000u);  // recomputed from the last section
}

struct MakeCase {
  const char* what;
  // Writes the stub for the case at the given path; one that does nothing leaves the stub missing.
  std::function<void(const std::string& stub)> prepare;
  const char* options;
};

// Some cases fail only after part of the work could have succeeded. A stub with 19 sections has
// room for .init as the 20th but not for .packet as the 21st, and even then no output may appear.
TEST_F(MakeInstallerTest, FailuresWriteNothing) {
  const MakeCase cases[] = {
      {"stub missing", [](const std::string&) {}, "-.init:{INIT}"},
      {"stub not an image", [](const std::string& s) { WriteFile(s, std::string("plain text")); },
       ""},
      {"missing .packet after a good .init", [](const std::string&) {},
       "-.init:{INIT} -.packet:{INIT}.missing"},
      {"missing .init", [](const std::string&) {}, "-.init:nope.bin -.packet:{PACKET}"},
      {"no slot left for .packet",
       [](const std::string& s) { WriteFile(s, BuildImage(SimpleShape(19))); },
       "-.init:{INIT} -.packet:{PACKET}"},
      {"no header room",
       [](const std::string& s) {
         ImageShape shape = SimpleShape(3);
         // A section header takes 40 bytes, so the headers end right behind the third one, at
         // 0x178 + 120 = 0x1F0, with no room for a fourth.
         shape.sizeOfHeaders = 0x178 + 3 * 40;
         WriteFile(s, BuildImage(shape));
       },
       "-.init:{INIT}"},
      {"blob beyond the 32-bit address space",
       [](const std::string& s) {
         ImageShape shape = SimpleShape(3);
         // Only 0x2000 bytes remain up to 4 GiB. They would have to hold this last section and,
         // behind it, the 0x1238 bytes of the blob with its size word.
         shape.sections[2].virtualAddress = 0xFFFFE000u;
         WriteFile(s, BuildImage(shape));
       },
       "-.packet:{PACKET}"},
  };
  for (const MakeCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, so that no case finds the stub of an earlier one. The output
    // path is the fixture's and is shared: an installer written by one case would fail the later
    // ones too.
    const ScratchFolder caseFolder;
    const std::string caseStub = caseFolder.File("case_stub.exe");
    c.prepare(caseStub);
    EXPECT_FALSE(Make(c.options, caseStub.c_str()));
    EXPECT_FALSE(Exists(out));
  }
}

TEST_F(MakeInstallerTest, UnwritableOutputFails) {
  cmdline::CCmdLineParser parser;
  // "." is a folder and cannot be opened as the output file. The options are parsed here because
  // Make would add an -out of its own.
  parser.Parse((std::string("-m -in:\"") + stub + "\" -out:.").c_str());
  app::RunLog log;
  EXPECT_FALSE(app::RunMakeMode(parser, log));
}

#ifndef _WIN32
// A sparse file larger than any section can be, refused before it is mapped or copied.
TEST_F(MakeInstallerTest, BlobTooLargeForThirtyTwoBitsIsReportedAndNothingWritten) {
  {
    platform::File big;
    ASSERT_TRUE(big.CreateAlways(packet.c_str()));
    // 4 GiB and 16 bytes: cut to 32 bits, this size would be 0x10 and look like a small, valid
    // blob. Truncate then ends the file at this position.
    ASSERT_TRUE(big.Seek(0x100000010ull));
    ASSERT_TRUE(big.Truncate());
  }
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Make("-.init:{INIT} -.packet:{PACKET}"));
  const std::string report = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(report.find("failed with error 534: Arithmetic result exceeded 32 bits."),
            std::string::npos)
      << report;
  EXPECT_FALSE(Exists(out));
}

// A blob that another program shortens after make opened it, while the installer is
// written from it, is reported, and no installer is left; a mapped copy would fault here.
TEST_F(MakeInstallerTest, BlobThatShrinksWhileReadIsReportedAndNothingWritten) {
  WriteFile(packet, Blob(64 * 1024, 3));
  payload::PayloadFiles files;
  ASSERT_TRUE(files.Add(".init", init.c_str()));
  ASSERT_TRUE(files.Add(".packet", packet.c_str()));
  {
    // Has to happen after Add has opened the blob; shortened earlier, it would be an ordinary file
    // of 100 bytes. The inner block closes this handle before the installer is made.
    platform::File file;
    ASSERT_TRUE(file.OpenForWriteNewOrExisting(packet.c_str()));
    ASSERT_TRUE(file.Seek(100));
    ASSERT_TRUE(file.Truncate());
  }
  payload::MakeFailure where;
  const platform::Result made =
      payload::MakeInstaller(stub.c_str(), out.c_str(), files.payloads(), &where);
  const std::string report = payload::MakeFailureOperation(made, packet.c_str());
  EXPECT_FALSE(made);
  EXPECT_EQ(made.code(), platform::kErrorHandleEof);
  EXPECT_EQ(where.stage, payload::MakeFailure::Stage::kPayloadFile);
  // Counted from 0 in the order of the Add calls, so 1 is .packet, the file that was shortened.
  EXPECT_EQ(where.file, 1u);
  EXPECT_NE(report.find("(it changed while it was read)"), std::string::npos) << report;
  EXPECT_FALSE(Exists(out));
}

TEST_F(MakeInstallerTest, UnopenableBlobIsReportedOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Make("-.init:no_such_blob.bin"));
  const std::string report = ::testing::internal::GetCapturedStdout();
  // Looks only for the error number and its text, so the wording in front of them may change
  // without failing this test.
  EXPECT_NE(report.find("failed with error 2: The system cannot find the file specified."),
            std::string::npos)
      << report;
}
#endif

#ifndef _WIN32
// Compares the whole output, so a line printed for the unknown row would fail the test, as would a
// change in the two messages.
TEST(ShowImageError, NativelyWritesTheTextToStandardError) {
  ::testing::internal::CaptureStderr();
  app::ShowImageError(1);
  app::ShowImageError(5);
  app::ShowImageError(18);  // no such row: nothing
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "ERROR: File access error :(\nERROR: There's no room for a new section :(\n");
}
#endif

}  // namespace
