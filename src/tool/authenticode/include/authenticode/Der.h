// A bounded reader of DER, enough for the signature's PKCS#7 bytes: one element at a time,
// each inside the bytes of the one around it. Indefinite lengths, multi-byte tags and
// lengths beyond the enclosing bytes are refused, so hostile bytes can only fail a read.
#pragma once

#include <cstdint>
#include <string>

#include "platform/byte_view.h"

namespace authenticode {

namespace der {
constexpr std::uint8_t kInteger = 0x02;
constexpr std::uint8_t kOctetString = 0x04;
constexpr std::uint8_t kOid = 0x06;
constexpr std::uint8_t kUtf8String = 0x0C;
constexpr std::uint8_t kPrintableString = 0x13;
constexpr std::uint8_t kT61String = 0x14;
constexpr std::uint8_t kIa5String = 0x16;
constexpr std::uint8_t kUtcTime = 0x17;
constexpr std::uint8_t kGeneralizedTime = 0x18;
constexpr std::uint8_t kBmpString = 0x1E;
constexpr std::uint8_t kSequence = 0x30;
constexpr std::uint8_t kSet = 0x31;
constexpr std::uint8_t kContext0 = 0xA0;  // [0], constructed
constexpr std::uint8_t kContext1 = 0xA1;  // [1], constructed
}  // namespace der

struct DerElement {
  std::uint8_t tag = 0;
  platform::ByteView content;  // the value's bytes
  platform::ByteView whole;    // tag, length and value
};

class DerReader {
 public:
  explicit DerReader(platform::ByteView bytes) : rest_(bytes) {}
  bool AtEnd() const { return rest_.empty(); }
  // The next element; false at the end or for malformed bytes.
  [[nodiscard]] bool Next(DerElement& element);
  // The next element if it has `tag`; false (and nothing consumed) otherwise.
  [[nodiscard]] bool Expect(std::uint8_t tag, DerElement& element);
  // Skips the next element if it has `tag` (an optional field); false only when it is
  // malformed.
  [[nodiscard]] bool SkipOptional(std::uint8_t tag);

 private:
  platform::ByteView rest_;
};

// The dotted form of an OID's content ("2.16.840.1.101.3.4.2.1"); empty when malformed.
std::string OidText(platform::ByteView content);
// A UTCTime or GeneralizedTime as "YYYY-MM-DD HH:MM:SS UTC"; empty when malformed.
std::string TimeText(const DerElement& element);

}  // namespace authenticode
