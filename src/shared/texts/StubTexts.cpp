/*
 * Holds the installer's messages and the helpers that prepare them for display. EncodeBlock packs
 * strings into a block of counted UTF-16 units, and BlockString finds one of them again by its
 * position. Placeholders checks which marks a text contains and FillPlaceholder puts values in
 * their place. ChooseLanguage picks the best match among the languages available.
 */
#include "texts/StubTexts.h"

#include <cstring>

#include "platform/little_endian.h"

namespace texts {

// TextIdOfKey turns an entry's position into its TextId, so the order here must follow that
// enumeration.
const TextInfo kTexts[kTextCount] = {
    {"title", "ERROR"},
    {"file-access", "File access error :("},
    {"no-memory",
     "There is not enough memory. Close other programs and start the installer again."},
    {"path-too-long",
     "A path is too long for Windows. Use a folder with a shorter path and start the installer "
     "again."},
    {"disk-full", "The disk is full. Free some space and start the installer again."},
    {"damaged", "The installer is damaged. Download it again."},
    {"unreadable",
     "The installer file could not be read. Copy it to this computer, or download it again."},
    {"error-with-text", "Error {code}: {text}"},
    {"error-code", "Error {code}."},
    {"another-run",
     "Another installation is running.\nWait until it has finished, then start the installer "
     "again."},
    {"log-kept", "A log of this run: {log}"},
};

namespace {

constexpr const char* kPlaceholderNames[] = {"{code}", "{text}", "{log}"};

// The low 10 bits hold the primary language and the bits above them the sublanguage: 0x0407 gives
// 7.
constexpr std::uint16_t PrimaryLanguage(std::uint16_t language) { return language & 0x3ffu; }
constexpr std::uint16_t kSublanguageDefault = 1;

bool Has(const std::uint16_t* available, std::size_t count, std::uint16_t language) {
  for (std::size_t i = 0; i < count; ++i) {
    if (available[i] == language) return true;
  }
  return false;
}

}  // namespace

TextId TextIdOfKey(const std::string& key) {
  for (unsigned id = 0; id < kTextCount; ++id) {
    if (key == kTexts[id].key) return static_cast<TextId>(id);
  }
  // An unknown key yields kTextCount, which is no valid index into kTexts.
  return kTextCount;
}

bool BlockString(platform::ByteView block, unsigned index, platform::ByteView& units) {
  if (index >= kStringsPerBlock) return false;
  std::size_t offset = 0;
  // Entries have no index table, so each earlier string is skipped by its count. A count of 3
  // moves the offset by 2 + 6 bytes. The loop ends at the wanted index or where the block is too
  // short.
  for (unsigned i = 0;; ++i) {
    std::uint16_t count = 0;
    if (!block.ReadU16(offset, count)) return false;
    offset += 2;
    const std::size_t bytes = static_cast<std::size_t>(count) * 2u;
    if (i == index) return block.Slice(offset, bytes, units);
    if (!block.Has(offset, bytes)) return false;
    offset += bytes;
  }
}

bool EncodeBlock(const std::u16string* strings, std::size_t count,
                 std::vector<std::uint8_t>& block) {
  block.clear();
  if (count > kStringsPerBlock) return false;
  for (unsigned i = 0; i < kStringsPerBlock; ++i) {
    // Positions past count are written as a zero length, so a block has kStringsPerBlock entries
    // and BlockString can reach the last of them.
    const std::u16string* text = i < count ? &strings[i] : nullptr;
    const std::size_t units = text != nullptr ? text->size() : 0;
    // The count is stored in 16 bits; a longer string fails the whole block and leaves it empty.
    if (units > 0xFFFFu) {
      block.clear();
      return false;
    }
    platform::AppendU16(block, static_cast<std::uint16_t>(units));
    for (std::size_t k = 0; k < units; ++k) {
      platform::AppendU16(block, static_cast<std::uint16_t>((*text)[k]));
    }
  }
  return true;
}

// Returns one bit per placeholder found, by its position in kPlaceholderNames: "Error {code}:
// {text}" gives 1 | 2 = 3. Repeats set the same bit, and a brace that starts no known name gives
// -1.
int Placeholders(const std::string& text) {
  int found = 0;
  for (std::size_t at = text.find('{'); at != std::string::npos; at = text.find('{', at + 1)) {
    int bit = -1;
    for (unsigned i = 0; i < sizeof(kPlaceholderNames) / sizeof(kPlaceholderNames[0]); ++i) {
      if (text.compare(at, std::strlen(kPlaceholderNames[i]), kPlaceholderNames[i]) == 0) {
        bit = static_cast<int>(i);
      }
    }
    if (bit < 0) return -1;
    found |= 1 << bit;
  }
  return found;
}

std::string FillPlaceholder(std::string text, const char* name, const std::string& value) {
  const std::size_t length = std::strlen(name);
  // The search goes on behind the inserted value, so a value that itself contains the name is not
  // filled again and cannot loop forever.
  for (std::size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    text.replace(at, length, value);
  }
  return text;
}

// Tries the exact language, then the default sublanguage of the same primary one, then the first
// available with that primary, then the vendor's default. For user 0x0C07 the primary is 7, so
// 0x0407 is tried second. Returns 0 when nothing matches.
std::uint16_t ChooseLanguage(std::uint16_t userLanguage, const std::uint16_t* available,
                             std::size_t count, std::uint16_t vendorDefault) {
  if (userLanguage != 0 && Has(available, count, userLanguage)) return userLanguage;
  const std::uint16_t primary = PrimaryLanguage(userLanguage);
  const std::uint16_t sameDefault =
      static_cast<std::uint16_t>(primary | (kSublanguageDefault << 10));
  if (primary != 0 && Has(available, count, sameDefault)) return sameDefault;
  // The order of the available list decides between several sublanguages.
  for (std::size_t i = 0; i < count; ++i) {
    if (primary != 0 && PrimaryLanguage(available[i]) == primary) return available[i];
  }
  if (vendorDefault != 0 && Has(available, count, vendorDefault)) return vendorDefault;
  return 0;
}

}  // namespace texts
