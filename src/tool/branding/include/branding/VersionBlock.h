// The version resource (VS_VERSIONINFO): the fixed file information with its file and
// product versions, one string table of named values, and the translation list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/byte_view.h"
#include "platform/result.h"

namespace branding {

// VS_FIXEDFILEINFO as 13 little-endian words: [0] signature, [2..3] file version,
// [4..5] product version, [6..12] flags, system, type, subtype and date.
constexpr unsigned kFixedInfoWords = 13;
constexpr std::uint32_t kFixedInfoSignature = 0xFEEF04BDu;

struct VersionBlock {
  std::uint32_t fixed[kFixedInfoWords] = {};
  std::u16string tableKey;  // language and code page in hex, "040904b0"
  std::vector<std::pair<std::u16string, std::u16string>> strings;
  std::vector<std::uint32_t> translations;  // language in the low word, code page high

  // A block as a stub without one would carry: an application for 32-bit Windows, US
  // English, Unicode, no strings.
  static VersionBlock Empty();
  // A string's value, or null.
  const std::u16string* Find(const std::u16string& key) const;
  // Replaces the value of `key`, or appends it.
  void Set(const std::u16string& key, const std::u16string& value);
  void SetFileVersion(const std::uint16_t (&parts)[4]);
  void SetProductVersion(const std::uint16_t (&parts)[4]);
  void FileVersion(std::uint16_t (&parts)[4]) const;
  void ProductVersion(std::uint16_t (&parts)[4]) const;
};

// Reads a version resource; kErrorInvalidData when it is not one. Only the first string
// table is kept.
platform::Result ParseVersionBlock(platform::ByteView bytes, VersionBlock& block);
// Writes the resource; kErrorInsufficientBuffer when it would outgrow the format's 16-bit
// lengths (64 KiB).
platform::Result BuildVersionBlock(const VersionBlock& block, std::vector<std::uint8_t>& out);

// "X.Y.Z" or "X.Y.Z.W", each a decimal number from 0 to 65535 (W is 0 when absent).
bool ParseVersionText(const std::string& text, std::uint16_t (&parts)[4]);
std::string VersionText(const std::uint16_t (&parts)[4]);

// UTF-8 to UTF-16 and back; false for bytes that are not UTF-8.
bool Utf8ToUtf16(const std::string& in, std::u16string& out);
std::string Utf16ToUtf8(const std::u16string& in);

// The first control character (U+0000 to U+001F, U+007F to U+009F) of a UTF-8 text as
// "U+XXXX", or empty: such characters cut a version block value (NUL) or show as boxes.
std::string ControlCharacterIn(const std::string& text);

}  // namespace branding
