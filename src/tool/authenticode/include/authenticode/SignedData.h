// What an Authenticode signature claims, read from the certificate table: the digest it
// signs and its algorithm, who signed (the signer certificate's subject and issuer) and
// when. Nothing here checks a signature's cryptography or its certificate chain.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_view.h"
#include "platform/result.h"

namespace authenticode {

struct SignatureClaims {
  std::string digestAlgorithm;  // "sha256", "sha1", ... or the dotted OID
  std::vector<std::uint8_t> digest;
  std::string subject;  // "CN=..., O=..." in the certificate's order
  std::string issuer;
  std::string signingTime;  // the signer's own clock (a signed attribute); empty if none
  std::string timeStamp;    // a time-stamp authority's time; empty if none
};

// Reads the first WIN_CERTIFICATE of `table` (revision 2, PKCS#7 SignedData).
platform::Result ParseCertificateTable(platform::ByteView table, SignatureClaims& claims);
// Reads a PKCS#7 ContentInfo holding Authenticode SignedData.
platform::Result ParseSignedData(platform::ByteView pkcs7, SignatureClaims& claims);

}  // namespace authenticode
