/*
 * Tests the reader of Authenticode signatures on input assembled here byte by byte, so no signed
 * file or key is needed. Small DER writers build names, certificates, time stamps and finally a
 * whole SignedData, which is then wrapped as an entry of the certificate table. A shape object
 * holds the parts a case may vary; its defaults give a signature the parser accepts, so a refusal
 * can be traced to the one part changed. The last test covers the time and OID decoding on its
 * own.
 */
#include "authenticode/SignedData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "authenticode/Der.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes tag, length and content with the shortest length form, as DER demands: 5 bytes give 05,
// 200 give 81 C8, and 300 give 82 01 2C. Content above 65535 bytes would have its length cut to
// two bytes.
Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  const std::size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<std::uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }
Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
// Keeps the parts in the order given; it does not sort them as DER does for a SET OF.
Bytes Set(std::initializer_list<Bytes> parts) { return Tlv(0x31, Cat(parts)); }

Bytes Oid(const std::string& dotted) {
  std::vector<std::uint64_t> arcs;
  std::stringstream in(dotted);
  std::string part;
  while (std::getline(in, part, '.')) arcs.push_back(std::stoull(part));
  // The first two arcs share one byte, so 1.2 becomes 42, or 0x2A. The text needs at least two
  // arcs, and the combined value has to stay below 128 to fit this form.
  Bytes content = {static_cast<std::uint8_t>(arcs[0] * 40 + arcs[1])};
  for (std::size_t i = 2; i < arcs.size(); ++i) {
    Bytes arc = {static_cast<std::uint8_t>(arcs[i] & 0x7F)};
    // Builds base-128 digits from the last to the first; all but the last carry the high bit. For
    // 840 the last is 840 & 0x7F = 0x48 and the rest is 6, giving 86 48.
    for (std::uint64_t v = arcs[i] >> 7; v != 0; v >>= 7) {
      arc.insert(arc.begin(), static_cast<std::uint8_t>(0x80 | (v & 0x7F)));
    }
    content.insert(content.end(), arc.begin(), arc.end());
  }
  return Tlv(0x06, content);
}

const char kSha256[] = "2.16.840.1.101.3.4.2.1";

// The attributes are written as country, organisation, common name, the same order the expected
// subject and issuer texts show.
Bytes Name(const std::string& cn, const std::string& o) {
  return Seq({Set({Seq({Oid("2.5.4.6"), Tlv(0x13, Text("DE"))})}),
              Set({Seq({Oid("2.5.4.10"), Tlv(0x0C, Text(o))})}),
              Set({Seq({Oid("2.5.4.3"), Tlv(0x0C, Text(cn))})})});
}

// The parts of a signature a case changes.
struct Shape {
  std::string contentInfoType = "1.2.840.113549.1.7.2";
  std::string contentType = "1.3.6.1.4.1.311.2.1.4";
  std::string digestAlgorithm = kSha256;
  // As long as a SHA-256 digest; a case that changes the algorithm sets a digest of matching
  // length as well.
  Bytes digest = Bytes(32, 0xAB);
  Bytes certificateSerial = {0x01, 0x23};
  // Equal to the certificate's serial by default, because the signer's certificate is looked up by
  // issuer and serial.
  Bytes signerSerial = {0x01, 0x23};
  bool certificates = true;
  bool rfc3161 = true;  // else an Authenticode countersignature
};

// Has the layout of an X.509 certificate, but the key and the signature are filler bits. That is
// enough for a parser that reads claims, and would not pass a cryptographic check.
Bytes Certificate(const Shape& s, const Bytes& subject, const Bytes& issuer) {
  const Bytes validity = Seq({Tlv(0x17, Text("260101000000Z")), Tlv(0x17, Text("361231000000Z"))});
  const Bytes algorithm = Seq({Oid("1.2.840.113549.1.1.11")});
  return Seq({Seq({Tlv(0xA0, Tlv(0x02, {0x02})), Tlv(0x02, s.certificateSerial), algorithm, issuer,
                   validity, subject, Seq({algorithm, Tlv(0x03, {0x00, 0x01})})}),
              algorithm, Tlv(0x03, {0x00, 0x02})});
}

Bytes Attribute(const std::string& oid, const Bytes& value) {
  return Seq({Oid(oid), Set({value})});
}

Bytes TimeStampToken() {
  const Bytes tstInfo =
      Seq({Tlv(0x02, {0x01}), Oid("1.2.3.4"), Seq({Seq({Oid(kSha256)}), Tlv(0x04, Bytes(32, 1))}),
           Tlv(0x02, {0x05}), Tlv(0x18, Text("20261217194500.25Z"))});
  return Seq(
      {Oid("1.2.840.113549.1.7.2"),
       Tlv(0xA0, Seq({Tlv(0x02, {0x03}), Set({}),
                      Seq({Oid("1.2.840.113549.1.9.16.1.4"), Tlv(0xA0, Tlv(0x04, tstInfo))})}))});
}

// A bare SignerInfo whose signing time attribute carries the countersigner's time. It differs by a
// minute from the signer's own time and from the token's, so a test can tell which one was read.
Bytes CounterSignature(const Bytes& issuer) {
  return Seq({Tlv(0x02, {0x01}), Seq({issuer, Tlv(0x02, {0x09})}), Seq({Oid(kSha256)}),
              Tlv(0xA0, Attribute("1.2.840.113549.1.9.5", Tlv(0x17, Text("261217194600Z")))),
              Seq({Oid("1.2.840.113549.1.1.1")}), Tlv(0x04, {0x07})});
}

Bytes SignedData(const Shape& s) {
  const Bytes issuer = Name("Example CA", "Example Corp");
  const Bytes subject = Name("Example Signer", "Example Corp");
  // The content being signed: a type with empty data, followed by the digest algorithm and the
  // digest of the image.
  const Bytes indirect =
      Seq({Seq({Oid("1.3.6.1.4.1.311.2.1.15"), Seq({})}),
           Seq({Seq({Oid(s.digestAlgorithm), Tlv(0x05, {})}), Tlv(0x04, s.digest)})});
  const Bytes timeStamp = s.rfc3161 ? Attribute("1.3.6.1.4.1.311.3.3.1", TimeStampToken())
                                    : Attribute("1.2.840.113549.1.9.6", CounterSignature(issuer));
  // Tag A0 holds the signed attributes with the signer's own time; tag A1 holds the unsigned ones,
  // where the time stamp goes because it is made after the signature.
  const Bytes signerInfo =
      Seq({Tlv(0x02, {0x01}), Seq({issuer, Tlv(0x02, s.signerSerial)}), Seq({Oid(kSha256)}),
           Tlv(0xA0, Attribute("1.2.840.113549.1.9.5", Tlv(0x17, Text("261217194400Z")))),
           Seq({Oid("1.2.840.113549.1.1.1")}), Tlv(0x04, {0x11, 0x22}), Tlv(0xA1, timeStamp)});
  // The CA's certificate comes first, under another serial, so that the signer's is found
  // by issuer and serial, not by place.
  Bytes certificates;
  // When this is skipped the bytes stay empty, so the optional field is missing altogether and not
  // present with nothing in it.
  if (s.certificates) {
    Shape ca = s;
    ca.certificateSerial = {0x7F};
    certificates =
        Tlv(0xA0, Cat({Certificate(ca, issuer, issuer), Certificate(s, subject, issuer)}));
  }
  return Seq({Oid(s.contentInfoType), Tlv(0xA0, Seq({Tlv(0x02, {0x01}), Set({Seq({Oid(kSha256)})}),
                                                     Seq({Oid(s.contentType), Tlv(0xA0, indirect)}),
                                                     certificates, Set({signerInfo})}))});
}

Bytes WinCertificate(const Bytes& pkcs7, std::uint16_t revision = 0x0200,
                     std::uint16_t type = 0x0002) {
  // Counts the 8 header bytes but not the padding added below: 13 bytes of PKCS#7 give a length of
  // 21 in an entry of 24 bytes. The header fields are little-endian, unlike the DER lengths.
  const auto length = static_cast<std::uint32_t>(pkcs7.size() + 8);
  Bytes out = {static_cast<std::uint8_t>(length),       static_cast<std::uint8_t>(length >> 8),
               static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24),
               static_cast<std::uint8_t>(revision),     static_cast<std::uint8_t>(revision >> 8),
               static_cast<std::uint8_t>(type),         static_cast<std::uint8_t>(type >> 8)};
  out.insert(out.end(), pkcs7.begin(), pkcs7.end());
  while (out.size() % 8 != 0) out.push_back(0);  // as signers pad it
  return out;
}

platform::Result ParseTable(const Bytes& table, authenticode::SignatureClaims& claims) {
  return authenticode::ParseCertificateTable(platform::ByteView(table.data(), table.size()),
                                             claims);
}

TEST(SignedData, ReadsWhatTheSignatureClaims) {
  for (const bool rfc3161 : {true, false}) {
    Shape shape;
    shape.rfc3161 = rfc3161;
    authenticode::SignatureClaims claims;
    const platform::Result result = ParseTable(WinCertificate(SignedData(shape)), claims);
    ASSERT_TRUE(result.ok()) << result.what();
    EXPECT_EQ(claims.digestAlgorithm, "sha256");
    EXPECT_EQ(claims.digest, shape.digest);
    EXPECT_EQ(claims.subject, "C=DE, O=Example Corp, CN=Example Signer");
    EXPECT_EQ(claims.issuer, "C=DE, O=Example Corp, CN=Example CA");
    EXPECT_EQ(claims.signingTime, "2026-12-17 19:44:00 UTC");
    // The token's time is written with a fraction, 19:45:00.25, which the text drops.
    EXPECT_EQ(claims.timeStamp, rfc3161 ? "2026-12-17 19:45:00 UTC" : "2026-12-17 19:46:00 UTC");
  }
  Shape sha1;
  sha1.digestAlgorithm = "1.3.14.3.2.26";
  sha1.digest = Bytes(20, 1);
  authenticode::SignatureClaims claims;
  ASSERT_TRUE(ParseTable(WinCertificate(SignedData(sha1)), claims).ok());
  EXPECT_EQ(claims.digestAlgorithm, "sha1");
}

TEST(SignedData, RefusesMalformedSignatures) {
  const Bytes sound = SignedData(Shape());
  struct Case {
    const char* name;
    Bytes table;
  };
  std::vector<Case> cases;
  // Adds a case that differs from the accepted default in what the given function changes. The
  // lambdas passed in capture nothing, so they convert to a plain function pointer.
  const auto shaped = [&cases](const char* name, void (*change)(Shape&)) {
    Shape s;
    change(s);
    cases.push_back({name, WinCertificate(SignedData(s))});
  };
  shaped("no SignedData", [](Shape& s) { s.contentInfoType = "1.2.840.113549.1.7.1"; });
  shaped("signs no SpcIndirectDataContent",
         [](Shape& s) { s.contentType = "1.2.840.113549.1.7.1"; });
  // Names a serial that neither certificate carries, although the issuer matches both.
  shaped("signer's certificate missing", [](Shape& s) { s.signerSerial = {0x01, 0x24}; });
  shaped("no certificates", [](Shape& s) { s.certificates = false; });
  cases.push_back({"revision 1", WinCertificate(sound, 0x0100)});
  cases.push_back({"X.509 type", WinCertificate(sound, 0x0200, 0x0001)});
  Bytes longer = WinCertificate(sound);
  // One more than the padded table holds. Only the two low length bytes are rewritten, which
  // suffices while the table stays below 64 KB.
  longer[0] = static_cast<std::uint8_t>(longer.size() + 1);
  longer[1] = static_cast<std::uint8_t>((longer.size() + 1) >> 8);
  cases.push_back({"length beyond the table", longer});
  cases.push_back({"length below its header", {4, 0, 0, 0, 0, 0, 2, 0}});
  cases.push_back({"shorter than a header", {8, 0, 0}});
  Bytes indefinite = WinCertificate(sound);
  // Index 8 is the outer tag, right after the 8-byte header, and index 9 its first length byte.
  // 0x80 is BER's indefinite form, which DER forbids.
  indefinite[9] = 0x80;  // the ContentInfo's length
  cases.push_back({"indefinite length", indefinite});
  Bytes fiveLengthBytes = WinCertificate(sound);
  // Announces a length that is itself five bytes long.
  fiveLengthBytes[9] = 0x85;
  cases.push_back({"five length bytes", fiveLengthBytes});
  Bytes longTag = WinCertificate(sound);
  // The low five bits all set mean that the tag number continues in the following bytes.
  longTag[8] = 0x3F;
  cases.push_back({"a multi-byte tag", longTag});
  cases.push_back({"no DER", WinCertificate(Text("not a signature"))});
  for (const Case& c : cases) {
    authenticode::SignatureClaims claims;
    EXPECT_FALSE(ParseTable(c.table, claims).ok()) << c.name;
  }
  // Cut anywhere, the bytes never parse and are never read past their end.
  for (std::size_t size = 0; size < sound.size(); ++size) {
    authenticode::SignatureClaims claims;
    // Each prefix gets a buffer of its own size, so a read past its end leaves the allocation and
    // does not quietly land on the rest of the signature.
    const Bytes cut(sound.begin(), sound.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_FALSE(
        authenticode::ParseSignedData(platform::ByteView(cut.data(), cut.size()), claims).ok())
        << size << " bytes";
  }
}

TEST(Der, ReadsTimesAndOids) {
  struct TimeCase {
    std::uint8_t tag;
    const char* text;
    const char* expected;  // empty: refused
  };
  // Two-digit years turn at 50: 49 means 2049 and 50 means 1950. The refused ones lack seconds,
  // have month 13, use an offset in place of Z, hold a letter among the digits, or carry a tag
  // that is no time.
  const TimeCase times[] = {
      {authenticode::der::kUtcTime, "261217194400Z", "2026-12-17 19:44:00 UTC"},
      {authenticode::der::kUtcTime, "491231235959Z", "2049-12-31 23:59:59 UTC"},
      {authenticode::der::kUtcTime, "500101000000Z", "1950-01-01 00:00:00 UTC"},
      {authenticode::der::kGeneralizedTime, "20261217194400.123Z", "2026-12-17 19:44:00 UTC"},
      {authenticode::der::kGeneralizedTime, "20261217194400Z", "2026-12-17 19:44:00 UTC"},
      {authenticode::der::kUtcTime, "2612171944Z", ""},
      {authenticode::der::kUtcTime, "261317194400Z", ""},
      {authenticode::der::kUtcTime, "261217194400+0100", ""},
      {authenticode::der::kUtcTime, "26121719440aZ", ""},
      {authenticode::der::kOctetString, "261217194400Z", ""},
  };
  for (const TimeCase& c : times) {
    const Bytes element = Tlv(c.tag, Text(c.text));
    authenticode::DerReader reader(platform::ByteView(element.data(), element.size()));
    authenticode::DerElement parsed;
    // Holds for the refused times too: each element is well-formed DER, so the refusal has to come
    // from the time decoding.
    ASSERT_TRUE(reader.Next(parsed));
    EXPECT_EQ(authenticode::TimeText(parsed), c.expected) << c.text;
  }
  const Bytes oid = Oid("1.2.840.113549.1.7.2");
  // Skips the tag and the single length byte, since the decoder takes the content only.
  EXPECT_EQ(authenticode::OidText(platform::ByteView(oid.data() + 2, oid.size() - 2)),
            "1.2.840.113549.1.7.2");
  // The last byte has its high bit set, promising another that never comes, so the result is empty
  // and not a shortened OID.
  const std::uint8_t unfinished[] = {0x2A, 0x86};
  EXPECT_EQ(authenticode::OidText(platform::ByteView(unfinished, sizeof(unfinished))), "");
}

}  // namespace
