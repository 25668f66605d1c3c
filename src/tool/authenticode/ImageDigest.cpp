/*
 * Computes a PE file's SHA-256 digest the Authenticode way, over all bytes except the header
 * checksum, the certificate table's directory entry and the table itself, which hold values
 * written when the file is signed. The layout step comes first: it finds these gaps and checks
 * them against the file size. Hashing and reading the table then work from that layout alone and
 * do not look at the headers again.
 */
#include "authenticode/ImageDigest.h"

#include <memory>
#include <new>

#include "peimage/PeFormat.h"
#include "platform/platform.h"

namespace authenticode {

namespace {

// Offsets inside the optional header (PE/COFF): the checksum field, and the data
// directories, which start 96 (PE32) or 112 (PE32+) bytes in.
constexpr std::uint64_t kCheckSumField = 64;
constexpr std::uint64_t kDirectoriesPe32 = 96;
constexpr std::uint64_t kDirectoriesPe32Plus = 112;
constexpr std::uint64_t kDirectoryEntrySize = 8;
constexpr std::size_t kPiece = 64 * 1024;

// Adds the bytes from `from` up to but not including `to`; `piece` must hold kPiece bytes. An
// empty range succeeds and adds nothing.
platform::Result HashRange(const platform::ByteSource& file, std::uint64_t from, std::uint64_t to,
                           Sha256& hash, std::uint8_t* piece) {
  while (from < to) {
    const std::size_t take = to - from < kPiece ? static_cast<std::size_t>(to - from) : kPiece;
    const platform::Result read = file.ReadAt(from, piece, take);
    if (!read) return read;
    hash.Update(piece, take);
    from += take;
  }
  return platform::Success();
}

}  // namespace

platform::Result FindDigestLayout(const peimage::ImageView& image, DigestLayout& layout) {
  layout = DigestLayout();
  const std::uint64_t optionalHeader =
      static_cast<std::uint64_t>(static_cast<std::uint32_t>(image.DosHeader().e_lfanew)) + 4 + 20;
  const std::uint64_t directories = image.IsPe32Plus() ? kDirectoriesPe32Plus : kDirectoriesPe32;
  // The end of the security entry, index 4 in the PE format: 96 + 5 * 8 = 136 for PE32, 152 for
  // PE32+.
  const std::uint64_t entryEnd = directories + (pe::kDirectorySecurity + 1) * kDirectoryEntrySize;
  if (image.FileHeader().SizeOfOptionalHeader < entryEnd) {
    return platform::Result::Failure(platform::kErrorInvalidData,
                                     "the optional header holds no certificate table entry");
  }
  layout.checkSumOffset = optionalHeader + kCheckSumField;
  layout.securityEntryOffset =
      optionalHeader + directories + pe::kDirectorySecurity * kDirectoryEntrySize;
  layout.fileSize = image.FileSize();
  const pe::DataDirectory table = image.Directory(pe::kDirectorySecurity);
  // An entry of zeros means an unsigned file: success, with the table fields left as reset above.
  if (table.VirtualAddress == 0 && table.Size == 0) return platform::Success();
  // The directory's address is a file offset, not an RVA.
  const std::uint64_t offset = table.VirtualAddress;
  const std::uint64_t size = table.Size;
  // The table needs at least its 8-byte header and must start behind its own directory entry. The
  // offset is compared with the file size before the subtraction, which therefore cannot wrap.
  if (size < 8 || offset < layout.securityEntryOffset + kDirectoryEntrySize ||
      offset > layout.fileSize || size > layout.fileSize - offset) {
    return platform::Result::Failure(platform::kErrorInvalidData,
                                     "the certificate table lies outside the file");
  }
  // Hashing stops where the table starts, so the table has to reach the end: at offset 900 of a
  // 1000-byte file its size must be 100.
  if (offset + size != layout.fileSize) {
    return platform::Result::Failure(platform::kErrorInvalidData,
                                     "bytes follow the certificate table that no digest covers");
  }
  layout.tableOffset = offset;
  layout.tableSize = size;
  return platform::Success();
}

platform::Result ImageDigestSha256(const platform::ByteSource& file, const DigestLayout& layout,
                                   std::uint8_t (&digest)[kSha256Size]) {
  const std::uint64_t end = layout.HasTable() ? layout.tableOffset : layout.fileSize;
  // Keeps the gaps in ascending order. HashRange takes a reversed range for an empty one, so
  // without this test bad offsets would leave bytes out of the digest unnoticed.
  if (file.Size() < layout.fileSize || layout.securityEntryOffset + kDirectoryEntrySize > end ||
      layout.checkSumOffset + 4 > layout.securityEntryOffset) {
    return platform::Result::Failure(platform::kErrorInvalidData,
                                     "the file is too short for its headers");
  }
  std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPiece]);
  if (!piece) return platform::Result::Failure(platform::kErrorNotEnoughMemory, "hashing the file");
  Sha256 hash;
  // Three ranges feed one hash, in file order, each only after the one before succeeded; the
  // digest is written only when all of them did.
  platform::Result result = HashRange(file, 0, layout.checkSumOffset, hash, piece.get());
  if (result) {
    result =
        HashRange(file, layout.checkSumOffset + 4, layout.securityEntryOffset, hash, piece.get());
  }
  if (result) {
    result =
        HashRange(file, layout.securityEntryOffset + kDirectoryEntrySize, end, hash, piece.get());
  }
  if (result) hash.Final(digest);
  return result;
}

platform::Result ReadCertificateTable(const platform::ByteSource& file, const DigestLayout& layout,
                                      std::vector<std::uint8_t>& table) {
  // The size comes from the file, so it is capped before memory is taken for it.
  if (layout.tableSize > kMaxCertificateTable) {
    return platform::Result::Failure(platform::kErrorInvalidData,
                                     "the certificate table is larger than 4 MiB");
  }
  table.assign(static_cast<std::size_t>(layout.tableSize), 0);
  return file.ReadAt(layout.tableOffset, table.data(), table.size());
}

}  // namespace authenticode
