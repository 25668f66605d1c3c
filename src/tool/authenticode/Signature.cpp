/*
 * Compares the digest a PE file's signature carries with one computed from the file. Control runs
 * from the layout to the table, the parsed claims and the hash, and stops at the first step that
 * settles the verdict. A sound verdict means that the parse succeeded and the two digests agree.
 */
#include "authenticode/Signature.h"

#include <cstring>
#include <vector>

#include "authenticode/ImageDigest.h"

namespace authenticode {

namespace {

// Takes the check by value, so claims parsed before the failure stay in the answer.
SignatureCheck NotSound(SignatureCheck check, const char* fault) {
  check.verdict = SignatureVerdict::kNotSound;
  check.fault = fault;
  return check;
}

}  // namespace

SignatureCheck CheckSignature(const peimage::ImageView& image, const platform::ByteSource& file) {
  SignatureCheck check;
  DigestLayout layout;
  platform::Result result = FindDigestLayout(image, layout);
  // No table is no fault: the check goes back as constructed.
  if (result && !layout.HasTable()) return check;
  if (!result) return NotSound(check, result.what());
  std::vector<std::uint8_t> table;
  result = ReadCertificateTable(file, layout, table);
  if (result)
    result = ParseCertificateTable(platform::ByteView(table.data(), table.size()), check.claims);
  if (!result) return NotSound(check, result.what());
  check.parsed = true;
  // An unsupported algorithm says nothing against the file, so it gets a verdict of its own, with
  // the claims kept.
  if (check.claims.digestAlgorithm != "sha256") {
    check.verdict = SignatureVerdict::kNotChecked;
    check.fault = "the tool computes only SHA-256 digests";
    return check;
  }
  std::uint8_t digest[kSha256Size];
  result = ImageDigestSha256(file, layout, digest);
  if (!result) return NotSound(check, result.what());
  // The size is tested first, so that memcmp cannot read past a shorter claimed digest.
  if (check.claims.digest.size() != kSha256Size ||
      std::memcmp(check.claims.digest.data(), digest, kSha256Size) != 0) {
    return NotSound(check, "the file's digest is not the signed one: it changed after signing");
  }
  check.verdict = SignatureVerdict::kSound;
  return check;
}

const char* VerdictText(SignatureVerdict verdict) {
  switch (verdict) {
    case SignatureVerdict::kSound:
      return "sound";
    case SignatureVerdict::kNotSound:
      return "not sound";
    case SignatureVerdict::kNotChecked:
      return "not checked";
    case SignatureVerdict::kNone:
      break;
  }
  return "none";
}

}  // namespace authenticode
