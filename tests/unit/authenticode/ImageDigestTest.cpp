#include "authenticode/ImageDigest.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "ImageBuilder.h"
#include "peimage/ImageView.h"
#include "platform/byte_source.h"

namespace {

using authenticode::DigestLayout;
using authenticode::kSha256Size;

struct Offsets {
  std::size_t checkSum;
  std::size_t securityEntry;
};

// Where the digest skips, from the format's own structures.
Offsets OffsetsOf(const testing_pe::ImageShape& shape) {
  const std::size_t nt = static_cast<std::size_t>(shape.lfanew);
  const std::size_t checkSum = shape.pe32Plus ? offsetof(pe::NtHeaders64, OptionalHeader.CheckSum)
                                              : offsetof(pe::NtHeaders32, OptionalHeader.CheckSum);
  return {nt + checkSum, nt + testing_pe::DirectoriesOffset(shape.pe32Plus) +
                             pe::kDirectorySecurity * sizeof(pe::DataDirectory)};
}

// An image as the tool writes it: no certificate table.
std::vector<std::uint8_t> UnsignedImage(const testing_pe::ImageShape& shape) {
  std::vector<std::uint8_t> file = testing_pe::BuildImage(shape);
  const Offsets at = OffsetsOf(shape);
  testing_pe::Poke(file, at.securityEntry, std::uint64_t{0});
  return file;
}

// Appends a certificate table of `size` bytes and points directory 4 at it.
void AppendTable(std::vector<std::uint8_t>& file, const Offsets& at, std::uint32_t size) {
  const auto offset = static_cast<std::uint32_t>(file.size());
  file.resize(file.size() + size, 0xC5);
  testing_pe::Poke(file, at.securityEntry, offset);
  testing_pe::Poke(file, at.securityEntry + 4, size);
}

platform::Result Digest(const std::vector<std::uint8_t>& file, DigestLayout& layout,
                        std::uint8_t (&digest)[kSha256Size]) {
  peimage::ImageView view;
  platform::Result result = view.Parse(platform::ByteView(file.data(), file.size()));
  if (result) result = authenticode::FindDigestLayout(view, layout);
  if (result) {
    result = authenticode::ImageDigestSha256(
        platform::MemorySource(platform::ByteView(file.data(), file.size())), layout, digest);
  }
  return result;
}

std::vector<std::uint8_t> DigestOf(const std::vector<std::uint8_t>& file) {
  DigestLayout layout;
  std::uint8_t digest[kSha256Size];
  const platform::Result result = Digest(file, layout, digest);
  EXPECT_TRUE(result.ok()) << (result.what() != nullptr ? result.what() : "");
  return result ? std::vector<std::uint8_t>(digest, digest + kSha256Size)
                : std::vector<std::uint8_t>();
}

class ImageDigest : public ::testing::TestWithParam<bool> {};

// The digest is SHA-256 of the file with the checksum field, the directory entry and the
// table cut out: built here by cutting, not by skipping as the code does.
TEST_P(ImageDigest, HashesTheFileWithoutTheSkippedRanges) {
  const testing_pe::ImageShape shape = testing_pe::SimpleShape(2, GetParam());
  std::vector<std::uint8_t> file = UnsignedImage(shape);
  const Offsets at = OffsetsOf(shape);
  const std::size_t unsignedSize = file.size();
  AppendTable(file, at, 24);
  std::vector<std::uint8_t> cut(file.begin(),
                                file.begin() + static_cast<std::ptrdiff_t>(unsignedSize));
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(at.securityEntry),
            cut.begin() + static_cast<std::ptrdiff_t>(at.securityEntry + 8));
  cut.erase(cut.begin() + static_cast<std::ptrdiff_t>(at.checkSum),
            cut.begin() + static_cast<std::ptrdiff_t>(at.checkSum + 4));
  authenticode::Sha256 reference;
  reference.Update(cut.data(), cut.size());
  std::uint8_t expected[kSha256Size];
  reference.Final(expected);
  EXPECT_EQ(DigestOf(file), std::vector<std::uint8_t>(expected, expected + kSha256Size));
}

// Signing adds the table and sets the checksum: the signed file's digest is the unsigned
// one's. Any other byte changes it.
TEST_P(ImageDigest, SigningKeepsItAndEveryOtherByteChangesIt) {
  const testing_pe::ImageShape shape = testing_pe::SimpleShape(2, GetParam());
  const std::vector<std::uint8_t> unsignedFile = UnsignedImage(shape);
  const Offsets at = OffsetsOf(shape);
  const std::vector<std::uint8_t> before = DigestOf(unsignedFile);
  std::vector<std::uint8_t> signedFile = unsignedFile;
  AppendTable(signedFile, at, 32);
  testing_pe::Poke(signedFile, at.checkSum, std::uint32_t{0x12345678});
  ASSERT_EQ(DigestOf(signedFile), before);
  signedFile.back() ^= 1;  // inside the table
  EXPECT_EQ(DigestOf(signedFile), before);
  const std::size_t changed[] = {0x40,             // DOS stub
                                 at.checkSum - 1,  // beside the checksum
                                 at.checkSum + 4,
                                 at.securityEntry - 1,  // beside the entry
                                 at.securityEntry + 8,
                                 0x800,                     // first section
                                 unsignedFile.size() - 1};  // last byte before the table
  for (const std::size_t offset : changed) {
    std::vector<std::uint8_t> file = signedFile;
    file[offset] ^= 0x01;
    EXPECT_NE(DigestOf(file), before) << "offset " << offset;
  }
}

INSTANTIATE_TEST_SUITE_P(Pe32AndPe32Plus, ImageDigest, ::testing::Bool());

// Tables the digest cannot account for are refused before anything is hashed.
TEST(ImageDigestLayout, RefusesTablesOutsideOrBeforeTheirPlace) {
  const testing_pe::ImageShape shape = testing_pe::SimpleShape(1);
  const Offsets at = OffsetsOf(shape);
  const std::vector<std::uint8_t> plain = UnsignedImage(shape);
  const auto end = static_cast<std::uint32_t>(plain.size());
  struct Case {
    const char* name;
    std::uint32_t offset;
    std::uint32_t size;
    std::uint32_t grow;  // bytes added behind the image
  };
  const Case cases[] = {
      {"behind the file", end + 8, 16, 16},
      {"longer than the file", end, 32, 16},
      {"bytes behind it", end, 8, 16},
      {"shorter than a WIN_CERTIFICATE header", end, 4, 4},
      {"over the headers", 0x10, end - 0x10, 0},
      {"offset and size that wrap", 0xFFFFFFF8u, 16, 0},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> file = plain;
    file.resize(file.size() + c.grow, 0);
    testing_pe::Poke(file, at.securityEntry, c.offset);
    testing_pe::Poke(file, at.securityEntry + 4, c.size);
    DigestLayout layout;
    std::uint8_t digest[kSha256Size];
    EXPECT_FALSE(Digest(file, layout, digest).ok()) << c.name;
  }
  // No table: nothing skipped but the two fields.
  DigestLayout layout;
  std::uint8_t digest[kSha256Size];
  ASSERT_TRUE(Digest(plain, layout, digest).ok());
  EXPECT_FALSE(layout.HasTable());
  EXPECT_EQ(layout.fileSize, plain.size());
}

}  // namespace
