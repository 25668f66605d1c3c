// The stub's texts in the vendor's languages: language tags and the Windows language ids
// they stand for, the translation files a vendor writes, their checks against the
// built-in English, and the fallbacks that fill what a file leaves out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "texts/StubTexts.h"

namespace branding {

// The language id (LANGID) of a tag: "de-DE" 0x0407, or a bare language, "de" 0x0007
// (German of any region). Letter case is ignored. False for a tag the table lacks.
bool LanguageOfTag(const std::string& tag, std::uint16_t& language);
// The tag of a language id as the table spells it; empty for one it lacks.
std::string TagOfLanguage(std::uint16_t language);
// "de-DE (0x0407)", or "0x0C1A" for a language id without a tag.
std::string LanguageText(std::uint16_t language);

// One language's texts by text id, UTF-8; an empty text is the stub's built-in English.
struct Translation {
  std::uint16_t language = 0;
  std::string texts[texts::kTextCount];
};

// Why `text` cannot stand for text `id`, or empty: not UTF-8, a control character other
// than the line break, more than texts::kMaxTextUnits UTF-16 units, or placeholders other
// than the English text's (named).
std::string TranslationTextFault(unsigned id, const std::string& text);

// A translation file: UTF-8 lines "language = TAG" and "KEY = text" (the keys of
// texts::kTexts), each key once, under an optional [translation] header; "#" or ";" start
// a comment line; a value may stand in double quotes to keep blanks at its ends; in a
// value "\n" is a line break and "\\" a backslash. False with `error` set (its line
// number first where there is one) for anything else, or for a file that sets no text.
bool ParseTranslationFile(const std::string& bytes, Translation& translation, std::string& error);

// The translations of one installer, as read from their files (`names` says which file
// each came from), with the vendor's default language (0 for none). Refuses a language
// given twice and a default that none of them has; then fills each text a translation
// leaves out with the default language's, where it has one. `notes` gets one line per
// language that leaves texts out, naming them and what they fall back to.
bool ResolveTranslations(std::vector<Translation>& translations,
                         const std::vector<std::string>& names, std::uint16_t defaultLanguage,
                         std::vector<std::string>& notes, std::string& error);

}  // namespace branding
