// The texts the stub shows, in the built-in English and by the key a translation names
// them with, and how an installer carries translations: one string-table block per
// language (string ids 0 to 15, block name 1), and the vendor's default language as a
// data resource of two bytes. A text a table leaves empty is the built-in one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_view.h"

namespace texts {

enum TextId : unsigned {
  kTitle,       // the box title
  kFileAccess,  // the box's first line
  kNoMemory,    // the second lines, by cause
  kPathTooLong,
  kDiskFull,
  kDamaged,
  kUnreadable,
  kErrorWithText,  // a system error with the system's text: {code}, {text}
  kErrorCode,      // a system error the system has no text for: {code}
  kAnotherRun,     // a second install run
  kLogKept,        // the last line of a failed install run's box: {log}
  kTextCount
};

struct TextInfo {
  const char* key;      // as a translation file names it
  const char* english;  // the built-in text, placeholders included
};

extern const TextInfo kTexts[kTextCount];

// The key's text id; kTextCount for a key that is none.
TextId TextIdOfKey(const std::string& key);

// Resource ids: RT_STRING block 1 holds string ids 0..15, text id i at string id i.
constexpr std::uint16_t kResourceTypeString = 6;
constexpr std::uint16_t kResourceTypeData = 10;
constexpr std::uint16_t kStringBlockName = 1;
constexpr unsigned kStringsPerBlock = 16;
static_assert(kTextCount <= kStringsPerBlock, "the texts fit in one string-table block");
// The RT_RCDATA resource that names the vendor's default language (a little-endian
// language id), under this number.
constexpr std::uint16_t kDefaultLanguageName = 0x5354;

// The UTF-16 units of string `index` in a string-table block: a block is 16 counted
// strings (a 16-bit unit count, then the units). False for a block that is cut short or
// an index past 15; an absent string is `count` 0.
[[nodiscard]] bool BlockString(platform::ByteView block, unsigned index, platform::ByteView& units);

// The longest translated text, in UTF-16 units: the tool writes none longer and inspect
// calls a longer one unsound, so that a text fits a buffer of this size and its terminator.
constexpr unsigned kMaxTextUnits = 512;

// The block that BlockString reads: `count` (at most 16) strings, then absent ones up to
// 16. False, with `block` empty, for more strings or a string longer than 65,535 units.
[[nodiscard]] bool EncodeBlock(const std::u16string* strings, std::size_t count,
                               std::vector<std::uint8_t>& block);

// The placeholders a text names ("{code}", "{text}", "{log}"), as a bit set by
// placeholder, and -1 for a brace that opens no known placeholder.
int Placeholders(const std::string& text);

// `text` with every `{name}` replaced by `value`.
std::string FillPlaceholder(std::string text, const char* name, const std::string& value);

// The language whose table the stub uses: the user's UI language where a table has it,
// then a table of the same primary language (its default sublanguage first), then the
// vendor's default where a table has it; 0 means the built-in texts.
std::uint16_t ChooseLanguage(std::uint16_t userLanguage, const std::uint16_t* available,
                             std::size_t count, std::uint16_t vendorDefault);

}  // namespace texts
