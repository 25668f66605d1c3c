// Any bytes, read as a certificate table and as a whole signed image, either give the
// signature's claims or are refused, without reading outside them; a sound verdict always
// rests on a parsed SHA-256 digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "authenticode/Signature.h"
#include "authenticode/SignedData.h"
#include "peimage/ImageView.h"
#include "platform/byte_source.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::ByteView bytes(data, size);
  authenticode::SignatureClaims claims;
  if (authenticode::ParseCertificateTable(bytes, claims).ok() && claims.digestAlgorithm.empty()) {
    std::abort();
  }
  peimage::ImageView view;
  if (!view.Parse(bytes)) return 0;
  const authenticode::SignatureCheck check =
      authenticode::CheckSignature(view, platform::MemorySource(bytes));
  if (check.verdict == authenticode::SignatureVerdict::kSound &&
      (!check.parsed || check.claims.digestAlgorithm != "sha256" ||
       check.claims.digest.size() != 32)) {
    std::abort();
  }
  return 0;
}
