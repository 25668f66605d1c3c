/*
 * Walks DER elements front to back: a reader holds the bytes not yet read, and each successful
 * step yields one element as views of its content and its whole encoding, then moves past it.
 * Lengths are checked against the remaining bytes before the reader moves, so a failed step leaves
 * it where it was. Two helpers turn content into text, object identifiers and times, and answer
 * bad input with an empty string.
 */
#include "authenticode/Der.h"

#include <cstddef>
#include <cstdio>

namespace authenticode {

namespace {

// Reads the tag and length at the start of `bytes`; false when they do not describe an
// element that lies inside them.
bool ReadHeader(platform::ByteView bytes, std::uint8_t& tag, std::size_t& headerSize,
                std::size_t& length) {
  std::uint8_t first = 0;
  // Low tag bits of 0x1F announce a tag number spread over further bytes, which is rejected: a tag
  // here is one byte.
  if (!bytes.ReadU8(0, tag) || (tag & 0x1F) == 0x1F || !bytes.ReadU8(1, first)) return false;
  if (first < 0x80) {
    headerSize = 2;
    length = first;
  } else {
    // 0x80 is BER's indefinite length; more than four length bytes is no signature's.
    const unsigned count = first & 0x7F;
    if (count == 0 || count > 4) return false;
    length = 0;
    for (unsigned i = 0; i < count; ++i) {
      std::uint8_t b = 0;
      if (!bytes.ReadU8(2 + i, b)) return false;
      // Big-endian: the length bytes 82 01 F4 give count 2 and length 500, behind a header of four
      // bytes.
      length = (length << 8) | b;
    }
    headerSize = 2 + count;
  }
  return bytes.Has(headerSize, length);
}

bool Digits(const std::string& text, std::size_t at, std::size_t count, unsigned& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

}  // namespace

bool DerReader::Next(DerElement& element) {
  std::uint8_t tag = 0;
  std::size_t headerSize = 0;
  std::size_t length = 0;
  if (!ReadHeader(rest_, tag, headerSize, length)) return false;
  element.tag = tag;
  if (!rest_.Slice(headerSize, length, element.content) ||
      !rest_.Slice(0, headerSize + length, element.whole)) {
    return false;
  }
  rest_ = rest_.From(headerSize + length);
  return true;
}

bool DerReader::Expect(std::uint8_t tag, DerElement& element) {
  std::uint8_t next = 0;
  // Peeks before reading, so another tag consumes nothing and the caller can go on with the same
  // element.
  if (!rest_.ReadU8(0, next) || next != tag) return false;
  return Next(element);
}

bool DerReader::SkipOptional(std::uint8_t tag) {
  std::uint8_t next = 0;
  // Absence, the end of the input included, is success; false means that the tag was there but its
  // element is malformed.
  if (!rest_.ReadU8(0, next) || next != tag) return true;
  DerElement skipped;
  return Next(skipped);
}

std::string OidText(platform::ByteView content) {
  if (content.empty()) return std::string();
  std::string text;
  std::uint64_t arc = 0;
  bool first = true;
  for (std::size_t i = 0; i < content.size(); ++i) {
    const std::uint8_t b = content.data()[i];
    // Seven more bits must fit, or the shift below would drop the arc's top bits.
    if (arc > (UINT64_MAX >> 7)) return std::string();
    arc = (arc << 7) | (b & 0x7F);
    if ((b & 0x80) != 0) continue;
    if (first) {
      // The first number packs two arcs as 40 * top + second: 42 gives "1.2" and 96 gives "2.16".
      const std::uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
      text = std::to_string(top) + "." + std::to_string(arc - 40 * top);
      first = false;
    } else {
      text += "." + std::to_string(arc);
    }
    arc = 0;
  }
  // The last byte must end an arc.
  return (content.data()[content.size() - 1] & 0x80) != 0 ? std::string() : text;
}

std::string TimeText(const DerElement& element) {
  const std::string text(reinterpret_cast<const char*>(element.content.data()),
                         element.content.size());
  unsigned year = 0;
  std::size_t at = 0;
  if (element.tag == der::kUtcTime) {
    if (!Digits(text, 0, 2, year)) return std::string();
    // Two-digit years turn at 50: 49 is 2049, 50 is 1950.
    year += year < 50 ? 2000 : 1900;
    at = 2;
  } else if (element.tag == der::kGeneralizedTime) {
    if (!Digits(text, 0, 4, year)) return std::string();
    at = 4;
  } else {
    return std::string();
  }
  unsigned field[5] = {};
  // Month, day, hour, minute, second; a time without seconds fails here.
  for (unsigned& f : field) {
    if (!Digits(text, at, 2, f)) return std::string();
    at += 2;
  }
  // Fractions of a second (GeneralizedTime) are left out; the zone must be UTC.
  if (element.tag == der::kGeneralizedTime && at < text.size() && text[at] == '.') {
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9';) ++at;
  }
  // The length test comes first, so text[at] is read only inside the text; second 60 admits a leap
  // second.
  if (at + 1 != text.size() || text[at] != 'Z' || field[0] < 1 || field[0] > 12 || field[1] < 1 ||
      field[1] > 31 || field[2] > 23 || field[3] > 59 || field[4] > 60) {
    return std::string();
  }
  char out[32];
  std::snprintf(out, sizeof(out), "%04u-%02u-%02u %02u:%02u:%02u UTC", year, field[0], field[1],
                field[2], field[3], field[4]);
  return out;
}

}  // namespace authenticode
