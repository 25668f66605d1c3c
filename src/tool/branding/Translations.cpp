/*
 * Turns a translation file into checked texts for one language, then fills gaps across several
 * languages. ParseTranslationFile takes entries from ReadIniLines, maps the language tag to a
 * Windows id through the tables, unescapes each text and holds it against the English one with
 * TranslationTextFault. ResolveTranslations works on the whole set of translations at once.
 * Between the two, an empty text means one that is not set: the parser refuses empty values, and
 * the resolver fills empty slots from the default language or leaves them for the built-in
 * English.
 */
#include "branding/Translations.h"

#include <cstdio>
#include <cstring>

#include "branding/IniLines.h"
#include "branding/VersionBlock.h"

namespace branding {

namespace {

// In "es-ES", 0x0C0A, the low 10 bits are 0x000A, the id of the bare "es", and 0x0C0A >> 10 gives
// sublanguage 3.
struct LanguageTag {
  const char* tag;
  std::uint16_t language;
};

// Windows language ids: the primary language in the low 10 bits, the sublanguage (the
// region) above. The first tag of an id is the one reported.
constexpr LanguageTag kRegionTags[] = {
    {"ar-SA", 0x0401}, {"bg-BG", 0x0402},  {"ca-ES", 0x0403}, {"zh-TW", 0x0404}, {"cs-CZ", 0x0405},
    {"da-DK", 0x0406}, {"de-DE", 0x0407},  {"el-GR", 0x0408}, {"en-US", 0x0409}, {"fi-FI", 0x040B},
    {"fr-FR", 0x040C}, {"he-IL", 0x040D},  {"hu-HU", 0x040E}, {"is-IS", 0x040F}, {"it-IT", 0x0410},
    {"ja-JP", 0x0411}, {"ko-KR", 0x0412},  {"nl-NL", 0x0413}, {"nb-NO", 0x0414}, {"pl-PL", 0x0415},
    {"pt-BR", 0x0416}, {"ro-RO", 0x0418},  {"ru-RU", 0x0419}, {"hr-HR", 0x041A}, {"sk-SK", 0x041B},
    {"sq-AL", 0x041C}, {"sv-SE", 0x041D},  {"th-TH", 0x041E}, {"tr-TR", 0x041F}, {"ur-PK", 0x0420},
    {"id-ID", 0x0421}, {"uk-UA", 0x0422},  {"be-BY", 0x0423}, {"sl-SI", 0x0424}, {"et-EE", 0x0425},
    {"lv-LV", 0x0426}, {"lt-LT", 0x0427},  {"fa-IR", 0x0429}, {"vi-VN", 0x042A}, {"hy-AM", 0x042B},
    {"eu-ES", 0x042D}, {"mk-MK", 0x042F},  {"af-ZA", 0x0436}, {"ka-GE", 0x0437}, {"hi-IN", 0x0439},
    {"ms-MY", 0x043E}, {"kk-KZ", 0x043F},  {"sw-KE", 0x0441}, {"bn-IN", 0x0445}, {"ta-IN", 0x0449},
    {"gl-ES", 0x0456}, {"fil-PH", 0x0464}, {"zh-CN", 0x0804}, {"de-CH", 0x0807}, {"en-GB", 0x0809},
    {"es-MX", 0x080A}, {"fr-BE", 0x080C},  {"it-CH", 0x0810}, {"nl-BE", 0x0813}, {"nn-NO", 0x0814},
    {"pt-PT", 0x0816}, {"sv-FI", 0x081D},  {"zh-HK", 0x0C04}, {"de-AT", 0x0C07}, {"en-AU", 0x0C09},
    {"es-ES", 0x0C0A}, {"fr-CA", 0x0C0C},  {"zh-SG", 0x1004}, {"de-LU", 0x1007}, {"en-CA", 0x1009},
    {"fr-CH", 0x100C}, {"en-NZ", 0x1409},  {"en-IE", 0x1809}, {"en-ZA", 0x1C09}, {"es-CO", 0x240A},
    {"es-AR", 0x2C0A}, {"es-CL", 0x340A},  {"en-IN", 0x4009}, {"es-US", 0x540A},
};

// Bare languages: the neutral sublanguage, which the stub takes for any region.
constexpr LanguageTag kBareTags[] = {
    {"ar", 0x0001}, {"bg", 0x0002}, {"ca", 0x0003}, {"zh", 0x0004}, {"cs", 0x0005},  {"da", 0x0006},
    {"de", 0x0007}, {"el", 0x0008}, {"en", 0x0009}, {"es", 0x000A}, {"fi", 0x000B},  {"fr", 0x000C},
    {"he", 0x000D}, {"hu", 0x000E}, {"is", 0x000F}, {"it", 0x0010}, {"ja", 0x0011},  {"ko", 0x0012},
    {"nl", 0x0013}, {"nb", 0x0014}, {"pl", 0x0015}, {"pt", 0x0016}, {"ro", 0x0018},  {"ru", 0x0019},
    {"hr", 0x001A}, {"sk", 0x001B}, {"sq", 0x001C}, {"sv", 0x001D}, {"th", 0x001E},  {"tr", 0x001F},
    {"ur", 0x0020}, {"id", 0x0021}, {"uk", 0x0022}, {"be", 0x0023}, {"sl", 0x0024},  {"et", 0x0025},
    {"lv", 0x0026}, {"lt", 0x0027}, {"fa", 0x0029}, {"vi", 0x002A}, {"hy", 0x002B},  {"eu", 0x002D},
    {"mk", 0x002F}, {"af", 0x0036}, {"ka", 0x0037}, {"hi", 0x0039}, {"ms", 0x003E},  {"kk", 0x003F},
    {"sw", 0x0041}, {"bn", 0x0045}, {"ta", 0x0049}, {"gl", 0x0056}, {"fil", 0x0064},
};

// Returns the first match, region tags before bare ones, as a pointer into the constant tables, or
// null. Lookups by tag and by id share it.
template <typename Match>
const LanguageTag* FindTag(Match match) {
  for (const LanguageTag& t : kRegionTags) {
    if (match(t)) return &t;
  }
  for (const LanguageTag& t : kBareTags) {
    if (match(t)) return &t;
  }
  return nullptr;
}

// The placeholders a text may name; their bits are texts::Placeholders' own.
constexpr const char* kPlaceholderNames[] = {"{code}", "{text}", "{log}"};

constexpr const char kLanguageKey[] = "language";

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The whole tag must match, with ASCII case ignored: "DE-de" equals "de-DE", but "de" does not.
// The length check also keeps b[i] in range.
bool SameTag(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string KeyList() {
  std::string list = kLanguageKey;
  for (const texts::TextInfo& info : texts::kTexts) list += std::string(", ") + info.key;
  return list;
}

// The placeholders of the set `bits`, as "{code} and {text}".
std::string PlaceholderList(int bits) {
  std::string list;
  for (const char* name : kPlaceholderNames) {
    // Run on a lone placeholder name, Placeholders gives that name's bit, so no second table of
    // bits has to be kept in step.
    if ((texts::Placeholders(name) & bits) == 0) continue;
    list += (list.empty() ? "" : " and ") + std::string(name);
  }
  return list;
}

// `value` with its escapes replaced; false with `error` set for an unknown escape.
bool Unescape(const std::string& value, std::string& text, std::string& error) {
  text.clear();
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      text += value[i];
      continue;
    }
    // '\0' stands for a backslash that ends the value; it matches no escape and so is reported as
    // an unknown one.
    const char next = i + 1 < value.size() ? value[i + 1] : '\0';
    if (next == 'n') {
      text += '\n';
    } else if (next == '\\') {
      text += '\\';
    } else {
      error = std::string("unknown escape \"\\") + (next != '\0' ? std::string(1, next) : "") +
              "\" (\\n is a line break, \\\\ a backslash)";
      return false;
    }
    // Skips the character after the backslash, so it is not read again. A doubled backslash
    // followed by "n" thus gives a backslash and the letter n, not a line break.
    ++i;
  }
  return true;
}

}  // namespace

bool LanguageOfTag(const std::string& tag, std::uint16_t& language) {
  const LanguageTag* found = FindTag([&tag](const LanguageTag& t) { return SameTag(tag, t.tag); });
  if (found != nullptr) language = found->language;
  return found != nullptr;
}

std::string TagOfLanguage(std::uint16_t language) {
  const LanguageTag* found =
      FindTag([language](const LanguageTag& t) { return t.language == language; });
  return found != nullptr ? found->tag : std::string();
}

// Gives "de-DE (0x0407)" for a known id and just "0x0500" for one without a tag. The id takes six
// characters and a terminator, which fit the buffer.
std::string LanguageText(std::uint16_t language) {
  char id[8];
  std::snprintf(id, sizeof(id), "0x%04X", static_cast<unsigned>(language));
  const std::string tag = TagOfLanguage(language);
  return tag.empty() ? std::string(id) : tag + " (" + id + ")";
}

// Returns the fault, worded to follow the text's key in a message, or an empty string if there is
// none. `id` indexes kTexts, so it must be below kTextCount.
std::string TranslationTextFault(unsigned id, const std::string& text) {
  std::u16string units;
  if (!Utf8ToUtf16(text, units)) return "not UTF-8";
  // The line break is the one control character a text may hold.
  std::string withoutBreaks = text;
  for (char& c : withoutBreaks) c = c == '\n' ? ' ' : c;
  const std::string control = ControlCharacterIn(withoutBreaks);
  if (!control.empty()) return "holds the control character " + control;
  // The limit counts UTF-16 units, so a character beyond U+FFFF counts as two.
  if (units.size() > texts::kMaxTextUnits) {
    return "is " + std::to_string(units.size()) + " UTF-16 units long (at most " +
           std::to_string(texts::kMaxTextUnits) + ")";
  }
  const int given = texts::Placeholders(text);
  if (given < 0) {
    return "has a brace that opens no placeholder ({code}, {text} and {log} are the "
           "placeholders)";
  }
  const int english = texts::Placeholders(texts::kTexts[id].english);
  if (given != english) {
    const std::string quoted = std::string("\"") + texts::kTexts[id].english + "\"";
    std::string fault;
    // Each mask keeps the bits that one side has and the other has not. If the English has {code}
    // and {text} and the translation {text} and {log}, the first mask leaves {code} and the second
    // {log}, and both parts are joined by "; ".
    if ((english & ~given) != 0) {
      fault = "lacks " + PlaceholderList(english & ~given) + ", which the English text " + quoted +
              " has";
    }
    if ((given & ~english) != 0) {
      fault += (fault.empty() ? "has " : "; has ") + PlaceholderList(given & ~english) +
               ", which the English text " + quoted + " lacks";
    }
    return fault;
  }
  return std::string();
}

// Works in two passes: the first collects the language and the texts, the second checks the texts.
// The fault messages name the language, and its line may come after the texts. On failure
// `translation` may be partly filled, so use it only when the result is true.
bool ParseTranslationFile(const std::string& bytes, Translation& translation, std::string& error) {
  translation = Translation();
  std::vector<IniLine> entries;
  if (!ReadIniLines(bytes, "translation", entries, error)) return false;
  bool hasLanguage = false;
  bool given[texts::kTextCount] = {};
  unsigned lines[texts::kTextCount] = {};
  for (const IniLine& entry : entries) {
    const unsigned lineNumber = entry.number;
    const std::string where = LineLabel(lineNumber);
    const std::string& key = entry.key;
    const std::string& value = entry.value;
    if (key == kLanguageKey) {
      if (hasLanguage) {
        error = where + "\"language\" is given twice";
        return false;
      }
      if (!LanguageOfTag(value, translation.language)) {
        error = where + "unknown language tag \"" + value +
                "\" (a tag such as de-DE, or a bare language such as de)";
        return false;
      }
      hasLanguage = true;
      continue;
    }
    // kTextCount is one past the last id and here means that no text has this key.
    const texts::TextId id = texts::TextIdOfKey(key);
    if (id == texts::kTextCount) {
      error = where + "unknown key \"" + key + "\" (the keys are " + KeyList() + ")";
      return false;
    }
    if (given[id]) {
      error = where + "\"" + key + "\" is given twice";
      return false;
    }
    // An empty text would look like an unset one to ResolveTranslations. Checking before
    // unescaping is enough, since each character or escape yields a character.
    if (value.empty()) {
      error = where + key + " is empty (leave the line out and the text falls back)";
      return false;
    }
    std::string unescaped;
    if (!Unescape(value, unescaped, error)) {
      error = where + key + ": " + error;
      return false;
    }
    given[id] = true;
    // Kept for the second pass, which no longer has the entry at hand.
    lines[id] = lineNumber;
    translation.texts[id] = unescaped;
  }
  if (!hasLanguage) {
    error = "no \"language = TAG\" line";
    return false;
  }
  bool any = false;
  for (unsigned id = 0; id < texts::kTextCount; ++id) {
    if (!given[id]) continue;
    any = true;
    const std::string fault = TranslationTextFault(id, translation.texts[id]);
    if (!fault.empty()) {
      error = "line " + std::to_string(lines[id]) + ": " + TagOfLanguage(translation.language) +
              ": " + texts::kTexts[id].key + ": " + fault;
      return false;
    }
  }
  if (!any) {
    error = "sets no text (the keys are " + KeyList() + ")";
    return false;
  }
  return true;
}

// `names` runs parallel to `translations` and must be at least as long; it serves the message
// about duplicates. Both checks come before any filling, so on failure the texts are unchanged.
bool ResolveTranslations(std::vector<Translation>& translations,
                         const std::vector<std::string>& names, std::uint16_t defaultLanguage,
                         std::vector<std::string>& notes, std::string& error) {
  notes.clear();
  // Points into `translations`, which is not resized here, so it stays valid through the filling
  // below.
  const Translation* vendorDefault = nullptr;
  for (std::size_t i = 0; i < translations.size(); ++i) {
    for (std::size_t k = 0; k < i; ++k) {
      if (translations[k].language == translations[i].language) {
        error = "the language " + LanguageText(translations[i].language) + " is given twice (" +
                names[k] + " and " + names[i] + ")";
        return false;
      }
    }
    if (translations[i].language == defaultLanguage) vendorDefault = &translations[i];
  }
  // Zero asks for no default language; gaps then go to the built-in English.
  if (defaultLanguage != 0 && vendorDefault == nullptr) {
    std::string languages;
    for (const Translation& t : translations) {
      languages += (languages.empty() ? "" : ", ") + LanguageText(t.language);
    }
    error = "the default language " + LanguageText(defaultLanguage) +
            (languages.empty() ? " has no translation"
                               : " is none of the translations' (" + languages + ")");
    return false;
  }
  for (Translation& t : translations) {
    std::string fromDefault;
    std::string toEnglish;
    for (unsigned id = 0; id < texts::kTextCount; ++id) {
      if (!t.texts[id].empty()) continue;
      // The default language's own gaps land in `toEnglish`, because the slot looked up is the
      // empty one itself. Its texts therefore never change here, and the order of the translations
      // does not affect the result.
      std::string& list =
          vendorDefault != nullptr && !vendorDefault->texts[id].empty() ? fromDefault : toEnglish;
      list += (list.empty() ? "" : ", ") + std::string(texts::kTexts[id].key);
      // Only texts found in the default are copied; the others stay empty.
      if (&list == &fromDefault) t.texts[id] = vendorDefault->texts[id];
    }
    if (fromDefault.empty() && toEnglish.empty()) continue;
    // With gaps of both kinds the note reads like "de-CH (0x0807) lacks A (de-DE's texts are
    // used); B (the built-in English is used)", where A and B are lists of keys.
    std::string note = LanguageText(t.language) + " lacks ";
    if (!fromDefault.empty()) {
      note += fromDefault + " (" + TagOfLanguage(defaultLanguage) + "'s texts are used)";
    }
    if (!toEnglish.empty()) {
      note += (fromDefault.empty() ? "" : "; ") + toEnglish + " (the built-in English is used)";
    }
    notes.push_back(note);
  }
  return true;
}

}  // namespace branding
