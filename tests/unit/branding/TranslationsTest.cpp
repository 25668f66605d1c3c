// Translation files as a vendor writes them: the tags and the language ids they stand
// for, what a file may hold and what it is refused for, the fallbacks between languages,
// and the translations that come with the tool.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "branding/Translations.h"
#include "texts/StubTexts.h"

namespace {

using branding::Translation;

// Each row is checked both ways, tag to id and back, so no two rows may share an id. A Windows
// language id keeps the primary language in its low 10 bits and the sublanguage above them: de-AT
// is 3 * 0x400 + 0x07 = 0x0C07, while a bare "de" has sublanguage 0 and stays 0x0007.
TEST(LanguageTags, CommonTagsNameTheirWindowsLanguageIds) {
  const struct {
    const char* tag;
    std::uint16_t language;
  } cases[] = {
      {"en-US", 0x0409},
      {"en-GB", 0x0809},
      {"de-DE", 0x0407},
      {"de-AT", 0x0C07},
      {"de-CH", 0x0807},
      {"fr-FR", 0x040C},
      {"fr-CA", 0x0C0C},
      {"fr-BE", 0x080C},
      {"es-ES", 0x0C0A},
      {"es-MX", 0x080A},
      {"it-IT", 0x0410},
      {"pt-BR", 0x0416},
      {"pt-PT", 0x0816},
      {"nl-NL", 0x0413},
      {"pl-PL", 0x0415},
      {"ru-RU", 0x0419},
      {"uk-UA", 0x0422},
      {"cs-CZ", 0x0405},
      {"sk-SK", 0x041B},
      {"sv-SE", 0x041D},
      {"da-DK", 0x0406},
      {"fi-FI", 0x040B},
      {"nb-NO", 0x0414},
      {"tr-TR", 0x041F},
      {"el-GR", 0x0408},
      {"hu-HU", 0x040E},
      {"ro-RO", 0x0418},
      {"bg-BG", 0x0402},
      {"ja-JP", 0x0411},
      {"ko-KR", 0x0412},
      {"zh-CN", 0x0804},
      {"zh-TW", 0x0404},
      {"ar-SA", 0x0401},
      {"he-IL", 0x040D},
      {"hi-IN", 0x0439},
      {"th-TH", 0x041E},
      {"vi-VN", 0x042A},
      {"id-ID", 0x0421},
      // A bare language: the neutral sublanguage, any region.
      {"de", 0x0007},
      {"fr", 0x000C},
      {"ja", 0x0011},
      {"zh", 0x0004},
  };
  for (const auto& c : cases) {
    // Set to 0 for each row, so that a lookup which stores nothing can't pass on the id of the row
    // before.
    std::uint16_t language = 0;
    EXPECT_TRUE(branding::LanguageOfTag(c.tag, language)) << c.tag;
    EXPECT_EQ(language, c.language) << c.tag;
    EXPECT_EQ(branding::TagOfLanguage(c.language), c.tag) << c.tag;
  }
  std::uint16_t language = 0;
  EXPECT_TRUE(branding::LanguageOfTag("DE-de", language));  // letter case is ignored
  EXPECT_EQ(language, 0x0407);
  // Near misses. A tag has to match whole: an underscore doesn't stand for the hyphen, the blank
  // behind "en-US" isn't trimmed, and "de-" doesn't pass as the bare "de".
  for (const char* unknown : {"de_DE", "xx-YY", "german", "", "de-", "en-US "}) {
    EXPECT_FALSE(branding::LanguageOfTag(unknown, language)) << unknown;
  }
  EXPECT_EQ(branding::LanguageText(0x0407), "de-DE (0x0407)");
  EXPECT_EQ(branding::LanguageText(0x7C1A), "0x7C1A");  // no tag in the table
  EXPECT_EQ(branding::TagOfLanguage(0x7C1A), "");
}

// A file of the given lines, joined with line breaks.
std::string File(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(TranslationFiles, AGoodFileGivesItsTextsWithEscapesAndQuotes) {
  // The byte order mark stands in front of the first '#', so it has to be skipped before that line
  // can be taken for a comment. The [translation] header is optional: other tests here parse files
  // without it.
  const std::string file = "\xEF\xBB\xBF" + File({
                                                "# German",
                                                "[translation]",
                                                "; the box",
                                                "language = de-DE",
                                                "  title =   FEHLER  \r",
                                                "error-code = \"  Fehler {code}. \"",
                                                "another-run = Zeile 1\\nZeile 2 \\\\ Ende",
                                                "",
                                                "log-kept = Protokoll: {log}",
                                            });
  Translation t;
  std::string error;
  ASSERT_TRUE(branding::ParseTranslationFile(file, t, error)) << error;
  EXPECT_EQ(t.language, 0x0407);
  // An unquoted value loses the blanks on both sides and the carriage return of a Windows line
  // ending: "   FEHLER  \r" becomes "FEHLER".
  EXPECT_EQ(t.texts[texts::kTitle], "FEHLER");
  // Quotes are the way to keep outer blanks; the quotes themselves are dropped.
  EXPECT_EQ(t.texts[texts::kErrorCode], "  Fehler {code}. ");
  // The C++ literal's \\n is a backslash and an n in the file, which the parser turns into a line
  // break; the file's two backslashes become one.
  EXPECT_EQ(t.texts[texts::kAnotherRun], "Zeile 1\nZeile 2 \\ Ende");
  EXPECT_EQ(t.texts[texts::kLogKept], "Protokoll: {log}");
  EXPECT_EQ(t.texts[texts::kDamaged], "");  // not given: left to the fallbacks
}

TEST(TranslationFiles, FaultsAreRefusedWithTheirLineAndReason) {
  const std::string kLanguage = "language = fr-FR";
  const struct {
    const char* name;
    std::string file;
    const char* error;
  } cases[] = {
      {"unknown key", File({kLanguage, "titel = ERREUR"}),
       "line 2: unknown key \"titel\" (the keys are language, title,"},
      {"key twice", File({kLanguage, "title = A", "title = B"}),
       "line 3: \"title\" is given twice"},
      {"language twice", File({kLanguage, "language = de-DE", "title = A"}),
       "line 2: \"language\" is given twice"},
      {"unknown tag", File({"language = fr-XX", "title = A"}),
       "line 1: unknown language tag \"fr-XX\""},
      {"no language", File({"title = ERREUR"}), "no \"language = TAG\" line"},
      {"no text", File({"# only", kLanguage}), "sets no text"},
      {"empty text", File({kLanguage, "title ="}), "line 2: title is empty"},
      {"no equals sign", File({kLanguage, "title ERREUR"}), "line 2: expected KEY = VALUE"},
      {"another section", File({"[identity]", kLanguage}), "line 1: only a [translation] section"},
      {"unknown escape", File({kLanguage, "title = a\\tb"}),
       "line 2: title: unknown escape \"\\t\""},
      {"bad UTF-8", File({kLanguage, "title = ERR\xC3(EUR"}), "line 2: not UTF-8"},
      {"overlong UTF-8", File({kLanguage, "title = \xC0\xAF"}), "line 2: not UTF-8"},
      {"tab", File({kLanguage, "title = ER\tREUR"}),
       "line 2: fr-FR: title: holds the control character U+0009"},
      {"C1 control", File({kLanguage, "title = ER\xC2\x85REUR"}),
       "line 2: fr-FR: title: holds the control character U+0085"},
      {"backslash zero", File({kLanguage, "title = a\\0"}), "unknown escape \"\\0\""},
      {"placeholder missing", File({kLanguage, "error-code = Erreur."}),
       "line 2: fr-FR: error-code: lacks {code}, which the English text \"Error {code}.\" has"},
      {"placeholder extra", File({kLanguage, "title = ERREUR {log}"}),
       "line 2: fr-FR: title: has {log}, which the English text \"ERROR\" lacks"},
      {"placeholder swapped", File({kLanguage, "error-with-text = Erreur {code} : {log}"}),
       "lacks {text}, which the English text \"Error {code}: {text}\" has; has {log}"},
      {"placeholder misspelt", File({kLanguage, "error-code = Erreur {Code}."}),
       "line 2: fr-FR: error-code: has a brace that opens no placeholder"},
      {"too long", File({kLanguage, "damaged = " + std::string(texts::kMaxTextUnits + 1, 'x')}),
       "damaged: is 513 UTF-16 units long (at most 512)"},
  };
  for (const auto& c : cases) {
    Translation t;
    std::string error;
    EXPECT_FALSE(branding::ParseTranslationFile(c.file, t, error)) << c.name;
    // Looks for a part of the message, so a row may give just the piece that matters; the full
    // message is printed on failure.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
  // The limit counts UTF-16 units: 512 of them pass, here as 256 surrogate pairs.
  std::string longest;
  // Each round adds one character of 4 UTF-8 bytes and 2 UTF-16 units, so 256 rounds make 1024
  // bytes but 512 units. A limit that counted bytes would refuse this text.
  for (unsigned i = 0; i < texts::kMaxTextUnits / 2; ++i) longest += "\xF0\x9F\x98\x80";
  Translation t;
  std::string error;
  EXPECT_TRUE(branding::ParseTranslationFile(File({kLanguage, "damaged = " + longest}), t, error))
      << error;
}

TEST(TranslationFiles, EachMissingPlaceholderIsNamed) {
  // Every placeholder the English texts use is named when a translation drops it.
  for (unsigned id = 0; id < texts::kTextCount; ++id) {
    std::string english = texts::kTexts[id].english;
    // The English text has to pass against itself; otherwise a fault found below might not come
    // from the dropped placeholders.
    EXPECT_EQ(branding::TranslationTextFault(id, english), "") << texts::kTexts[id].key;
    std::vector<std::string> names;
    std::string without;
    // Splits the text into its placeholders and the rest. "Error {code}: {text}" gives the names
    // {code} and {text} and leaves "Error : ". Setting `at` to the closing brace lets the loop's
    // own step move past it.
    for (std::size_t at = 0; at < english.size(); ++at) {
      if (english[at] != '{') {
        without += english[at];
        continue;
      }
      const std::size_t close = english.find('}', at);
      names.push_back(english.substr(at, close - at + 1));
      at = close;
    }
    if (names.empty()) continue;
    // All placeholders are dropped at once, so a check that stopped at the first missing one would
    // fail here for texts with two.
    const std::string fault = branding::TranslationTextFault(id, without);
    for (const std::string& name : names) {
      EXPECT_NE(fault.find(name), std::string::npos) << texts::kTexts[id].key << ": " << fault;
    }
  }
}

// Builds a translation without going through the parser. Texts not given stay empty, which is how
// ResolveTranslations recognises a text that was left out.
Translation Of(std::uint16_t language,
               const std::vector<std::pair<texts::TextId, std::string>>& given) {
  Translation t;
  t.language = language;
  for (const auto& g : given) t.texts[g.first] = g.second;
  return t;
}

// Every text but `left`, in the given language's words.
Translation AllBut(std::uint16_t language, const std::string& word,
                   const std::vector<texts::TextId>& left) {
  Translation t;
  t.language = language;
  for (unsigned id = 0; id < texts::kTextCount; ++id) {
    bool leave = false;
    for (texts::TextId l : left) leave = leave || l == id;
    // The word in front shows later which language a text came from, as in "de A log of this run:
    // {log}". The English behind it keeps the placeholders intact.
    if (!leave) t.texts[id] = word + " " + texts::kTexts[id].english;
  }
  return t;
}

// The translations hold no texts, since these refusals depend on the languages alone. A default of
// 0 means that none is chosen. The region counts: de-DE among the translations doesn't satisfy a
// default of de-AT.
TEST(TranslationSets, LanguagesOnceAndTheDefaultAmongThem) {
  const struct {
    const char* name;
    std::vector<Translation> translations;
    std::uint16_t defaultLanguage;
    const char* error;
  } cases[] = {
      {"language twice",
       {Of(0x0407, {}), Of(0x040C, {}), Of(0x0407, {})},
       0,
       "the language de-DE (0x0407) is given twice (0.ini and 2.ini)"},
      {"default not among them",
       {Of(0x0407, {}), Of(0x0411, {})},
       0x040C,
       "the default language fr-FR (0x040C) is none of the translations' (de-DE (0x0407), "
       "ja-JP (0x0411))"},
      {"same language, other region", {Of(0x0407, {})}, 0x0C07, "de-AT (0x0C07) is none"},
      {"default without translations",
       {},
       0x0407,
       "the default language de-DE (0x0407) has no translation"},
  };
  for (const auto& c : cases) {
    // Resolving fills in texts in place, so it works on a copy of the constant row.
    std::vector<Translation> translations = c.translations;
    // Names belong to translations by position: de-DE at positions 0 and 2 is reported as 0.ini
    // and 2.ini. Rows with fewer translations don't need the later names.
    const std::vector<std::string> names = {"0.ini", "1.ini", "2.ini"};
    std::vector<std::string> notes;
    std::string error;
    EXPECT_FALSE(
        branding::ResolveTranslations(translations, names, c.defaultLanguage, notes, error))
        << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(TranslationSets, TextsLeftOutFallBackToTheDefaultLanguageWithANote) {
  // French is the default and lacks two texts; German lacks one French has, and one
  // neither has; Japanese is complete.
  std::vector<Translation> translations = {
      AllBut(0x040C, "fr", {texts::kDamaged, texts::kLogKept}),
      AllBut(0x0407, "de", {texts::kTitle, texts::kDamaged}),
      AllBut(0x0411, "ja", {}),
  };
  std::vector<std::string> notes;
  std::string error;
  ASSERT_TRUE(branding::ResolveTranslations(translations, {"fr.ini", "de.ini", "ja.ini"}, 0x040C,
                                            notes, error))
      << error;
  // One note for each translation with gaps, in the order of the translations, its texts grouped
  // by where the replacement comes from. Japanese has no gaps and so no note, and log-kept isn't
  // held against German, which has its own.
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "fr-FR (0x040C) lacks damaged, log-kept (the built-in English is used)",
                       "de-DE (0x0407) lacks title (fr-FR's texts are used); damaged (the "
                       "built-in English is used)",
                   }));
  // The default's text is copied into the gap, so German now holds "fr ERROR" as its title.
  EXPECT_EQ(translations[1].texts[texts::kTitle], translations[0].texts[texts::kTitle]);
  // A text the default lacks as well stays empty; the built-in English is announced in the note
  // but not copied in.
  EXPECT_EQ(translations[1].texts[texts::kDamaged], "");
  EXPECT_EQ(translations[0].texts[texts::kDamaged], "");
  // A text German has itself is kept, even though the default language lacks it.
  EXPECT_EQ(translations[1].texts[texts::kLogKept], "de A log of this run: {log}");

  // Without a default, every text left out is the built-in English.
  std::vector<Translation> alone = {AllBut(0x0407, "de", {texts::kTitle})};
  // `notes` still holds the two notes of the first call. The exact comparison below therefore also
  // requires that a call replaces the notes and doesn't append to them.
  ASSERT_TRUE(branding::ResolveTranslations(alone, {"de.ini"}, 0, notes, error)) << error;
  EXPECT_EQ(
      notes,
      (std::vector<std::string>{"de-DE (0x0407) lacks title (the built-in English is used)"}));
  EXPECT_EQ(alone[0].texts[texts::kTitle], "");
}

// Binary mode hands the parser the file's bytes unchanged, line endings included. A file that
// can't be opened gives an empty string, which the caller has to check for.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ShippedTranslations, EachPassesTheChecksAndGivesEveryText) {
  const char* const shipped[] = {"de-DE", "fr-FR", "es-ES", "it-IT",
                                 "pt-BR", "ru-RU", "ja-JP", "zh-CN"};
  std::vector<Translation> all;
  std::vector<std::string> names;
  for (const char* tag : shipped) {
    const std::string path = std::string(SETUPKIT_TRANSLATIONS_DIR) + "/" + tag + ".ini";
    const std::string file = ReadText(path);
    // Stops here when the file is missing or empty, so that the failure names the path and isn't
    // reported as a parse error.
    ASSERT_FALSE(file.empty()) << path;
    Translation t;
    std::string error;
    ASSERT_TRUE(branding::ParseTranslationFile(file, t, error)) << path << ": " << error;
    // The language line inside has to agree with the tag in the file's name.
    EXPECT_EQ(branding::TagOfLanguage(t.language), tag) << path;
    for (unsigned id = 0; id < texts::kTextCount; ++id) {
      EXPECT_NE(t.texts[id], "") << path << ": " << texts::kTexts[id].key;
    }
    all.push_back(t);
    names.push_back(path);
  }
  // Together, as a vendor takes them all.
  std::vector<std::string> notes;
  std::string error;
  // German is the default here, but with every text given there is nothing to fall back on, so no
  // notes may appear. This call also fails if two of the files claim the same language.
  EXPECT_TRUE(branding::ResolveTranslations(all, names, 0x0407, notes, error)) << error;
  EXPECT_EQ(notes, std::vector<std::string>());
}

}  // namespace
