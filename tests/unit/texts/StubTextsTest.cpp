/*
 * Tests the text table, the reader for string-table blocks, the placeholder functions and the
 * choice of a language. Blocks are built in memory by a helper, then read whole, cut short or with
 * an oversized count, to pin down the bounds checks.
 */
#include "texts/StubTexts.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A string-table block of the given UTF-16 strings (ASCII here), the rest absent.
std::vector<std::uint8_t> Block(const std::vector<std::string>& strings) {
  std::vector<std::uint8_t> bytes;
  // Each string is a 16-bit count of UTF-16 units, low byte first, followed by the units without a
  // terminator. "zwei" gives 4, 0, then four pairs such as 'z', 0. An absent string still takes
  // its two zero count bytes, since strings are found by walking over the earlier ones.
  for (unsigned i = 0; i < texts::kStringsPerBlock; ++i) {
    const std::string text = i < strings.size() ? strings[i] : std::string();
    bytes.push_back(static_cast<std::uint8_t>(text.size()));
    bytes.push_back(static_cast<std::uint8_t>(text.size() >> 8));
    for (char c : text) {
      bytes.push_back(static_cast<std::uint8_t>(c));
      bytes.push_back(0);
    }
  }
  return bytes;
}

std::string Ascii(platform::ByteView units) {
  std::string text;
  // Keeps the low byte of each unit, enough for ASCII; the bound skips an odd last byte.
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) text += static_cast<char>(units.data()[i]);
  return text;
}

TEST(StubTexts, KeysAreUniqueAndEnglishPlaceholdersAreKnown) {
  for (unsigned id = 0; id < texts::kTextCount; ++id) {
    // Looking each key up again proves uniqueness: with a duplicate, both ids would get the same
    // answer and one comparison would fail.
    EXPECT_EQ(texts::TextIdOfKey(texts::kTexts[id].key), id) << texts::kTexts[id].key;
    EXPECT_GE(texts::Placeholders(texts::kTexts[id].english), 0) << texts::kTexts[id].key;
  }
  // An unknown key yields the count, one past the last valid id.
  EXPECT_EQ(texts::TextIdOfKey("no-such-text"), texts::kTextCount);
}

TEST(StubTexts, BlockStringsAreReadWithinTheBlock) {
  const std::vector<std::uint8_t> block = Block({"FEHLER", "", "zwei"});
  const platform::ByteView view(block.data(), block.size());
  platform::ByteView units;
  ASSERT_TRUE(texts::BlockString(view, 0, units));
  EXPECT_EQ(Ascii(units), "FEHLER");
  // An empty string is a successful read of zero bytes, not a failure.
  ASSERT_TRUE(texts::BlockString(view, 1, units));
  EXPECT_EQ(units.size(), 0u);
  ASSERT_TRUE(texts::BlockString(view, 2, units));
  EXPECT_EQ(Ascii(units), "zwei");
  // Index 15 is the last string of a block and is absent here, yet readable; 16 lies outside.
  ASSERT_TRUE(texts::BlockString(view, 15, units));
  EXPECT_FALSE(texts::BlockString(view, 16, units));

  // A count that runs past the end, at the string asked for or before it.
  std::vector<std::uint8_t> cut(block.begin(), block.begin() + 2 + 12 - 1);
  // The cut leaves 13 bytes: the count promises 6 units, or 12 bytes, but only 11 follow it.
  // Reading string 2 must fail as well, because the walk has to pass string 0.
  EXPECT_FALSE(texts::BlockString(platform::ByteView(cut.data(), cut.size()), 0, units));
  EXPECT_FALSE(texts::BlockString(platform::ByteView(cut.data(), cut.size()), 2, units));
  // A count of 65535 units needs 131070 bytes where 2 remain, so string 1 cannot be reached.
  const std::vector<std::uint8_t> huge = {0xff, 0xff, 'a', 0};
  EXPECT_FALSE(texts::BlockString(platform::ByteView(huge.data(), huge.size()), 1, units));
  EXPECT_FALSE(texts::BlockString(platform::ByteView(), 0, units));
}

// The result is a bit set: {code} is 1, {text} is 2 and {log} is 4, so the first case gives 3.
// Repeats set the same bit once. An unknown name, including one in the wrong case, or an unclosed
// brace gives -1.
TEST(StubTexts, PlaceholdersAreFoundAndFilled) {
  const struct {
    const char* text;
    int placeholders;
  } cases[] = {
      {"Fehler {code}: {text}", 0b011}, {"{log}", 0b100}, {"kein Platzhalter", 0},
      {"{code} {code}", 0b001},         {"{Code}", -1},   {"offen {", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(texts::Placeholders(c.text), c.placeholders) << c.text;

  EXPECT_EQ(texts::FillPlaceholder("Error {code}: {code}", "{code}", "112"), "Error 112: 112");
  // A value that itself names the placeholder is not filled again.
  EXPECT_EQ(texts::FillPlaceholder("{log} and {log}", "{log}", "{log}"), "{log} and {log}");
}

TEST(StubTexts, LanguageChoiceFollowsUserThenPrimaryThenVendorDefault) {
  // The low ten bits of a language id are the primary language and the rest the sublanguage. All
  // three German ids share primary 0x07, and 0x0407 carries sublanguage 1, the default, so it wins
  // over 0x0807 even when listed later.
  constexpr std::uint16_t kGerman = 0x0407, kGermanAustria = 0x0c07, kGermanSwiss = 0x0807;
  constexpr std::uint16_t kFrench = 0x040c, kJapanese = 0x0411, kEnglishUk = 0x0809;
  const struct {
    std::uint16_t user;
    std::vector<std::uint16_t> available;
    std::uint16_t vendorDefault;
    std::uint16_t chosen;
  } cases[] = {
      {kGerman, {kFrench, kGerman}, kFrench, kGerman},         // the user's own
      {kGermanAustria, {kFrench, kGerman}, kFrench, kGerman},  // same primary language
      {kGermanAustria, {kGermanSwiss, kGerman}, 0, kGerman},   // its default sublanguage first
      {kGermanAustria, {kFrench, kGermanSwiss}, kFrench, kGermanSwiss},
      {kJapanese, {kFrench, kGerman}, kFrench, kFrench},  // the vendor's default
      {kJapanese, {kFrench, kGerman}, kEnglishUk, 0},     // a default without a table
      {kJapanese, {kFrench, kGerman}, 0, 0},              // the built-in texts
      {kGerman, {}, kGerman, 0},                          // no translations at all
      {0, {kFrench}, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        texts::ChooseLanguage(c.user, c.available.data(), c.available.size(), c.vendorDefault),
        c.chosen)
        << std::hex << c.user;
  }
}

}  // namespace
