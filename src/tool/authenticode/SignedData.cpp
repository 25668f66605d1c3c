/*
 * Reads what an Authenticode signature claims: the signed file digest, the signer's subject and
 * issuer, and the signing and time-stamp times. The path goes from the certificate table's header
 * to the PKCS#7 SignedData, then through its fields in encoded order, which matters because a DER
 * reader only moves forward. Elements are views of the caller's bytes, so these must stay alive
 * during the parse, while the claims get copies. A structural fault ends the parse with an error
 * and may leave claims partly filled; a time that cannot be read just stays empty.
 */
#include "authenticode/SignedData.h"

#include <cstdio>

#include "authenticode/Der.h"
#include "platform/platform.h"

namespace authenticode {

namespace {

// Object identifiers in the dotted form OidText writes, since they are compared as text.
const char kSignedData[] = "1.2.840.113549.1.7.2";
const char kSpcIndirectData[] = "1.3.6.1.4.1.311.2.1.4";
const char kSigningTime[] = "1.2.840.113549.1.9.5";
const char kCounterSignature[] = "1.2.840.113549.1.9.6";
const char kRfc3161TimeStamp[] = "1.3.6.1.4.1.311.3.3.1";
const char kTstInfo[] = "1.2.840.113549.1.9.16.1.4";

constexpr std::uint16_t kCertificateRevision2 = 0x0200;
constexpr std::uint16_t kCertificateTypePkcs7 = 0x0002;

struct Named {
  const char* oid;
  const char* name;
};
// CheckSignature compares the resulting name with "sha256", so changing that spelling here would
// turn its verdict into "not checked".
const Named kDigestNames[] = {{"2.16.840.1.101.3.4.2.1", "sha256"},
                              {"2.16.840.1.101.3.4.2.2", "sha384"},
                              {"2.16.840.1.101.3.4.2.3", "sha512"},
                              {"1.3.14.3.2.26", "sha1"},
                              {"1.2.840.113549.2.5", "md5"}};
const Named kAttributeNames[] = {{"2.5.4.3", "CN"},
                                 {"2.5.4.6", "C"},
                                 {"2.5.4.7", "L"},
                                 {"2.5.4.8", "ST"},
                                 {"2.5.4.10", "O"},
                                 {"2.5.4.11", "OU"},
                                 {"2.5.4.5", "serialNumber"},
                                 {"1.2.840.113549.1.9.1", "emailAddress"}};

platform::Result Malformed(const char* what) {
  return platform::Result::Failure(platform::kErrorInvalidData, what);
}

template <std::size_t N>
std::string NameOf(const std::string& oid, const Named (&table)[N]) {
  for (const Named& n : table) {
    // Matches the name as well as the OID, so a value already translated maps to itself. An
    // unknown OID falls through and is returned as it is, which keeps it visible in the output.
    if (oid == n.name || oid == n.oid) return n.name;
  }
  return oid;
}

// An attribute value as text: printable ASCII kept, UTF-8 kept, BMPString's UCS-2 turned
// into UTF-8; control bytes as "?", so a name cannot move the terminal's cursor.
std::string ValueText(const DerElement& value) {
  std::string text;
  const platform::ByteView bytes = value.content;
  if (value.tag == der::kBmpString) {
    // Two bytes per character, high byte first; an odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      const unsigned c = (static_cast<unsigned>(bytes.data()[i]) << 8) | bytes.data()[i + 1];
      if (c < 0x20 || c == 0x7F || (c >= 0xD800 && c < 0xE000)) {
        text += '?';
      } else if (c < 0x80) {
        text += static_cast<char>(c);
      } else if (c < 0x800) {
        // Two bytes hold 11 bits: U+00E9 becomes C3 A9.
        text += static_cast<char>(0xC0 | (c >> 6));
        text += static_cast<char>(0x80 | (c & 0x3F));
      } else {
        // Three bytes hold 16 bits: U+20AC becomes E2 82 AC.
        text += static_cast<char>(0xE0 | (c >> 12));
        text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return text;
  }
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t c = bytes.data()[i];
    // Bytes from 0x80 up pass unchanged whatever the string type, which is what keeps UTF-8
    // sequences whole.
    text += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
  }
  return text;
}

// A Name (RDNSequence) as "CN=..., O=...".
bool NameText(const DerElement& name, std::string& text) {
  if (name.tag != der::kSequence) return false;
  text.clear();
  // A Name is a sequence of sets of type and value pairs. Pairs of one set are joined with the
  // same comma as separate sets, so the text does not show the grouping. An empty Name is valid
  // and gives empty text.
  DerReader rdns(name.content);
  while (!rdns.AtEnd()) {
    DerElement rdn;
    if (!rdns.Expect(der::kSet, rdn)) return false;
    DerReader pairs(rdn.content);
    while (!pairs.AtEnd()) {
      DerElement pair;
      DerElement type;
      DerElement value;
      if (!pairs.Expect(der::kSequence, pair)) return false;
      DerReader fields(pair.content);
      if (!fields.Expect(der::kOid, type) || !fields.Next(value)) return false;
      const std::string oid = OidText(type.content);
      if (oid.empty()) return false;
      text += (text.empty() ? "" : ", ") + NameOf(oid, kAttributeNames) + "=" + ValueText(value);
    }
  }
  return true;
}

// An AlgorithmIdentifier's OID, by name where it is a known digest.
bool AlgorithmName(const DerElement& algorithm, std::string& name) {
  DerElement oid;
  DerReader fields(algorithm.content);
  // What follows the OID is not looked at, so absent parameters and an explicit NULL are accepted
  // alike.
  if (algorithm.tag != der::kSequence || !fields.Expect(der::kOid, oid)) return false;
  name = OidText(oid.content);
  if (name.empty()) return false;
  name = NameOf(name, kDigestNames);
  return true;
}

// SpcIndirectDataContent: SEQUENCE { SpcAttributeTypeAndOptionalValue, DigestInfo }.
platform::Result ReadIndirectData(const DerElement& content, SignatureClaims& claims) {
  DerReader outer(content.content);
  DerElement indirect;
  DerElement data;
  DerElement digestInfo;
  DerElement algorithm;
  DerElement digest;
  // `content` is the [0] wrapper around the signed content, so the sequence inside it has to be
  // opened first.
  if (!outer.Expect(der::kSequence, indirect)) return Malformed("no SpcIndirectDataContent");
  DerReader fields(indirect.content);
  // The first sequence describes the kind of signed data and is only stepped over; the digest is
  // in the second.
  if (!fields.Expect(der::kSequence, data) || !fields.Expect(der::kSequence, digestInfo)) {
    return Malformed("a malformed SpcIndirectDataContent");
  }
  DerReader info(digestInfo.content);
  if (!info.Expect(der::kSequence, algorithm) || !info.Expect(der::kOctetString, digest) ||
      !AlgorithmName(algorithm, claims.digestAlgorithm)) {
    return Malformed("a malformed digest in SpcIndirectDataContent");
  }
  // Copied, because the element is a view and CheckSignature returns the claims after its table
  // buffer is gone.
  claims.digest.assign(digest.content.data(), digest.content.data() + digest.content.size());
  return platform::Success();
}

// Certificate: SEQUENCE { tbsCertificate SEQUENCE { [0] version, serial, signature,
// issuer, validity, subject, ... }, ... }. Gives the parts a SignerInfo is matched by.
bool ReadCertificate(const DerElement& certificate, DerElement& serial, DerElement& issuer,
                     DerElement& subject) {
  DerReader outer(certificate.content);
  DerElement tbs;
  DerElement skipped;
  if (certificate.tag != der::kSequence || !outer.Expect(der::kSequence, tbs)) return false;
  DerReader fields(tbs.content);
  // The version is optional because version 1 certificates leave it out. The two skipped sequences
  // are the signature algorithm and the validity; the chain of && keeps the reads in encoded order
  // and stops at the first mismatch.
  return fields.SkipOptional(der::kContext0) && fields.Expect(der::kInteger, serial) &&
         fields.Expect(der::kSequence, skipped) && fields.Expect(der::kSequence, issuer) &&
         fields.Expect(der::kSequence, skipped) && fields.Expect(der::kSequence, subject);
}

// Views of different length differ; two empty ones are equal without a byte being read.
bool SameBytes(platform::ByteView a, platform::ByteView b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a.data()[i] != b.data()[i]) return false;
  }
  return true;
}

// The signer's subject and issuer: the certificate whose issuer and serial number the
// SignerInfo names.
platform::Result FindSigner(const DerElement& certificates, const DerElement& issuerAndSerial,
                            SignatureClaims& claims) {
  DerReader wanted(issuerAndSerial.content);
  DerElement wantedIssuer;
  DerElement wantedSerial;
  if (!wanted.Expect(der::kSequence, wantedIssuer) || !wanted.Expect(der::kInteger, wantedSerial)) {
    return Malformed("a malformed signer identifier");
  }
  DerReader list(certificates.content);
  while (!list.AtEnd()) {
    DerElement certificate;
    DerElement serial;
    DerElement issuer;
    DerElement subject;
    // A malformed certificate ahead of the signer's fails the whole search; those behind the match
    // are not read.
    if (!list.Next(certificate) || !ReadCertificate(certificate, serial, issuer, subject)) {
      return Malformed("a malformed certificate");
    }
    // The issuer is compared in its encoded form, header included, and not as text: the same name
    // in another string type does not match. For the serial number the content is enough, as both
    // elements were required to be INTEGERs.
    if (!SameBytes(serial.content, wantedSerial.content) ||
        !SameBytes(issuer.whole, wantedIssuer.whole)) {
      continue;
    }
    if (!NameText(subject, claims.subject) || !NameText(issuer, claims.issuer)) {
      return Malformed("a malformed name in the signer's certificate");
    }
    return platform::Success();
  }
  return Malformed("the signer's certificate is not in the signature");
}

// The value of the attribute `oid` in a [0] or [1] attribute set; false when absent.
bool FindAttribute(const DerElement& attributes, const char* oid, DerElement& value) {
  DerReader list(attributes.content);
  while (!list.AtEnd()) {
    DerElement attribute;
    DerElement type;
    DerElement values;
    if (!list.Expect(der::kSequence, attribute)) return false;
    DerReader fields(attribute.content);
    if (!fields.Expect(der::kOid, type) || !fields.Expect(der::kSet, values)) return false;
    if (OidText(type.content) != oid) continue;
    // An attribute holds a set of values; the first one is taken, and an empty set counts as not
    // found.
    DerReader first(values.content);
    return first.Next(value);
  }
  return false;
}

// The parts of a SignerInfo that the parse uses later. The attribute sets are optional, and
// SigningTimeOf and TimeStampOf test for tag 0 before they look inside.
struct SignerFields {
  DerElement issuerAndSerial;
  DerElement signedAttributes;  // tag 0 when absent
  DerElement unsignedAttributes;
};

// SignerInfo: SEQUENCE { version, issuerAndSerialNumber, digestAlgorithm, [0] attributes,
// digestEncryptionAlgorithm, encryptedDigest, [1] attributes }.
bool ReadSignerInfo(const DerElement& signerInfo, SignerFields& fields) {
  DerReader reader(signerInfo.content);
  DerElement skipped;
  if (signerInfo.tag != der::kSequence || !reader.Expect(der::kInteger, skipped) ||
      !reader.Expect(der::kSequence, fields.issuerAndSerial) ||
      !reader.Expect(der::kSequence, skipped)) {
    return false;
  }
  // A different tag consumes nothing, so reading goes on behind an absent set. A malformed [0] set
  // ends up as tag 0 too, but the reader still stands on it and the next Expect fails.
  if (!reader.Expect(der::kContext0, fields.signedAttributes)) fields.signedAttributes.tag = 0;
  if (!reader.Expect(der::kSequence, skipped) || !reader.Expect(der::kOctetString, skipped)) {
    return false;
  }
  if (!reader.Expect(der::kContext1, fields.unsignedAttributes)) fields.unsignedAttributes.tag = 0;
  // Nothing may follow the optional [1] set; a malformed one is still unread here and so gives
  // false.
  return reader.AtEnd();
}

// Empty when the set or the attribute is absent, or when its value is no readable time.
std::string SigningTimeOf(const DerElement& attributes) {
  DerElement time;
  if (attributes.tag == 0 || !FindAttribute(attributes, kSigningTime, time)) return std::string();
  return TimeText(time);
}

// An RFC 3161 token: ContentInfo { SignedData { ..., encapContentInfo { TSTInfo } } },
// TSTInfo: SEQUENCE { version, policy, messageImprint, serialNumber, genTime, ... }.
std::string Rfc3161Time(const DerElement& token) {
  DerReader outer(token.content);
  DerElement type;
  DerElement explicitData;
  DerElement signedData;
  DerElement skipped;
  DerElement encapsulated;
  // The token is a complete ContentInfo like the signature itself, so it starts with the same
  // SignedData type and [0] wrapper.
  if (token.tag != der::kSequence || !outer.Expect(der::kOid, type) ||
      OidText(type.content) != kSignedData || !outer.Expect(der::kContext0, explicitData)) {
    return std::string();
  }
  DerReader inner(explicitData.content);
  if (!inner.Expect(der::kSequence, signedData)) return std::string();
  DerReader fields(signedData.content);
  // The version and the set of digest algorithms come before the encapsulated content.
  if (!fields.Expect(der::kInteger, skipped) || !fields.Expect(der::kSet, skipped) ||
      !fields.Expect(der::kSequence, encapsulated)) {
    return std::string();
  }
  DerReader content(encapsulated.content);
  DerElement contentType;
  DerElement wrapped;
  DerElement octets;
  DerElement tstInfo;
  if (!content.Expect(der::kOid, contentType) || OidText(contentType.content) != kTstInfo ||
      !content.Expect(der::kContext0, wrapped)) {
    return std::string();
  }
  // The TSTInfo is DER packed into an octet string, so its bytes need a reader of their own after
  // the wrapper is opened.
  DerReader octetReader(wrapped.content);
  if (!octetReader.Expect(der::kOctetString, octets)) return std::string();
  DerReader tstReader(octets.content);
  if (!tstReader.Expect(der::kSequence, tstInfo)) return std::string();
  DerReader tst(tstInfo.content);
  DerElement genTime;
  // The fields before genTime have to be stepped over one by one, since position and tag are all
  // that tells them apart. TimeText drops a fraction of a second, so seconds of "05.25" come out
  // as "05".
  if (!tst.Expect(der::kInteger, skipped) || !tst.Expect(der::kOid, skipped) ||
      !tst.Expect(der::kSequence, skipped) || !tst.Expect(der::kInteger, skipped) ||
      !tst.Expect(der::kGeneralizedTime, genTime)) {
    return std::string();
  }
  return TimeText(genTime);
}

// The time-stamp among the unsigned attributes: an RFC 3161 token or an Authenticode
// countersignature (a SignerInfo whose signing time the authority set).
std::string TimeStampOf(const DerElement& attributes) {
  if (attributes.tag == 0) return std::string();
  DerElement value;
  // The RFC 3161 token goes first. When it is there but unreadable the answer is empty, and the
  // countersignature is not tried.
  if (FindAttribute(attributes, kRfc3161TimeStamp, value)) return Rfc3161Time(value);
  SignerFields counter;
  // A countersignature has the SignerInfo layout, so the signer's own reader serves for it; the
  // time is in its signed attributes.
  if (FindAttribute(attributes, kCounterSignature, value) && ReadSignerInfo(value, counter)) {
    return SigningTimeOf(counter.signedAttributes);
  }
  return std::string();
}

}  // namespace

platform::Result ParseCertificateTable(platform::ByteView table, SignatureClaims& claims) {
  std::uint32_t length = 0;
  std::uint16_t revision = 0;
  std::uint16_t type = 0;
  // The length field counts its own 8-byte header: 1000 means 992 bytes of PKCS#7. Anything below
  // 8 must be refused here, or the subtraction for the slice would wrap around.
  if (!table.ReadU32(0, length) || !table.ReadU16(4, revision) || !table.ReadU16(6, type) ||
      length < 8 || length > table.size()) {
    return Malformed("a malformed WIN_CERTIFICATE");
  }
  if (revision != kCertificateRevision2 || type != kCertificateTypePkcs7) {
    return Malformed("the certificate table holds no PKCS#7 signature");
  }
  platform::ByteView pkcs7;
  if (!table.Slice(8, length - 8, pkcs7)) return Malformed("a malformed WIN_CERTIFICATE");
  return ParseSignedData(pkcs7, claims);
}

platform::Result ParseSignedData(platform::ByteView pkcs7, SignatureClaims& claims) {
  // Starts from empty claims, so nothing from an earlier parse into the same object can remain.
  claims = SignatureClaims();
  // The certificate's length may cover padding behind the DER.
  DerReader top(pkcs7);
  DerElement contentInfo;
  DerElement type;
  DerElement explicitData;
  DerElement signedData;
  if (!top.Expect(der::kSequence, contentInfo)) return Malformed("the signature is not DER");
  DerReader info(contentInfo.content);
  // The type is checked before the wrapper is opened, as it decides what the wrapper holds.
  if (!info.Expect(der::kOid, type) || OidText(type.content) != kSignedData ||
      !info.Expect(der::kContext0, explicitData)) {
    return Malformed("the signature is no PKCS#7 SignedData");
  }
  DerReader wrapped(explicitData.content);
  if (!wrapped.Expect(der::kSequence, signedData)) return Malformed("a malformed SignedData");
  DerReader fields(signedData.content);
  DerElement skipped;
  DerElement content;
  DerElement contentType;
  DerElement explicitContent;
  // Steps over the version and the digest algorithm set; the algorithm that is reported comes from
  // the signed content instead.
  if (!fields.Expect(der::kInteger, skipped) || !fields.Expect(der::kSet, skipped) ||
      !fields.Expect(der::kSequence, content)) {
    return Malformed("a malformed SignedData");
  }
  DerReader contentFields(content.content);
  // Other signed content, such as a plain PKCS#7 message, carries no file digest to compare and is
  // refused.
  if (!contentFields.Expect(der::kOid, contentType) ||
      OidText(contentType.content) != kSpcIndirectData ||
      !contentFields.Expect(der::kContext0, explicitContent)) {
    return Malformed("the signature signs no SpcIndirectDataContent");
  }
  platform::Result result = ReadIndirectData(explicitContent, claims);
  if (!result) return result;
  DerElement certificates;
  DerElement signerInfos;
  DerElement signerInfo;
  // PKCS#7 lets the certificates be left out, but here they are required: the signer's names are
  // read from them.
  if (!fields.Expect(der::kContext0, certificates)) {
    return Malformed("the signature carries no certificates");
  }
  // The optional [1] element holds revocation lists, which are not used.
  if (!fields.SkipOptional(der::kContext1) || !fields.Expect(der::kSet, signerInfos)) {
    return Malformed("a malformed SignedData");
  }
  DerReader signers(signerInfos.content);
  SignerFields signer;
  // The first SignerInfo is the one reported; further ones are not read.
  if (!signers.Next(signerInfo) || !ReadSignerInfo(signerInfo, signer)) {
    return Malformed("a malformed SignerInfo");
  }
  result = FindSigner(certificates, signer.issuerAndSerial, claims);
  if (!result) return result;
  // Both times are optional: an empty text here does not fail the parse.
  claims.signingTime = SigningTimeOf(signer.signedAttributes);
  claims.timeStamp = TimeStampOf(signer.unsignedAttributes);
  return platform::Success();
}

}  // namespace authenticode
