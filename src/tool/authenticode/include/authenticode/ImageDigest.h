// The Authenticode digest of a PE file: every byte except the checksum field, the
// certificate table's directory entry and the certificate table itself, in file order.
#pragma once

#include <cstdint>
#include <vector>

#include "authenticode/Sha256.h"
#include "peimage/ImageView.h"
#include "platform/byte_source.h"
#include "platform/result.h"

namespace authenticode {

// Where the digest skips, as file offsets.
struct DigestLayout {
  std::uint64_t checkSumOffset = 0;
  std::uint64_t securityEntryOffset = 0;  // data directory 4: offset and size, 8 bytes
  std::uint64_t tableOffset = 0;          // the certificate table; 0 when there is none
  std::uint64_t tableSize = 0;
  std::uint64_t fileSize = 0;
  bool HasTable() const { return tableSize != 0; }
};

// A certificate table larger than this is refused before it is read.
constexpr std::uint64_t kMaxCertificateTable = 4u << 20;

// Finds the layout of a parsed image. Fails for an optional header too short to hold the
// directory entry, and for a certificate table that is not wholly inside the file behind
// the headers or that has bytes behind it (they would be in no digest).
platform::Result FindDigestLayout(const peimage::ImageView& image, DigestLayout& layout);

// SHA-256 of the file as Authenticode hashes it, read from `file` in bounded pieces.
platform::Result ImageDigestSha256(const platform::ByteSource& file, const DigestLayout& layout,
                                   std::uint8_t (&digest)[kSha256Size]);

// The certificate table's bytes (at most kMaxCertificateTable).
platform::Result ReadCertificateTable(const platform::ByteSource& file, const DigestLayout& layout,
                                      std::vector<std::uint8_t>& table);

}  // namespace authenticode
