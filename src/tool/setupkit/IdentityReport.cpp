/*
 * Reads the identity back out of an image and renders it in two forms: indented lines on standard
 * output, and a JSON value returned as a string. PrintIdentityText and IdentityJson each fill
 * their own report through branding::ReadIdentity and test it in the same order: a read fault,
 * then missing resources, then a missing version block. Text in the JSON passes through JsonText,
 * which keeps the output plain ASCII.
 */
#include "setupkit/IdentityReport.h"

#include <cstdio>
#include <string>

#include "branding/Identity.h"
#include "branding/Translations.h"
#include "branding/VersionBlock.h"
#include "texts/StubTexts.h"

namespace setupkit {

std::string JsonText(const std::string& text) {
  std::u16string units;
  if (!branding::Utf8ToUtf16(text, units)) {
    units.clear();
    for (const char c : text) {
      units.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'\uFFFD');
    }
  }
  std::string out = "\"";
  for (const char16_t c : units) {
    if (c == u'"' || c == u'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

// Gives, for example, "48x48 32-bit".
std::string IconText(const branding::IconEntry& e) {
  return std::to_string(branding::IconWidth(e)) + "x" + std::to_string(branding::IconHeight(e)) +
         " " + std::to_string(e.bitCount) + "-bit";
}

}  // namespace

void PrintIdentityText(const peimage::ImageView& image, const platform::ByteSource& file) {
  branding::IdentityReport report;
  const platform::Result read = branding::ReadIdentity(image, file, report);
  // A fault is printed as part of the report and not returned, so the caller does not learn of it
  // from this call.
  if (!read) {
    std::printf("  identity: not readable: %s\n", branding::IdentityFault(read, report).c_str());
    return;
  }
  if (!report.hasResources) {
    std::printf("  identity: none (no resources)\n");
    return;
  }
  std::printf("  identity:\n");
  if (report.hasVersion) {
    std::printf("    file version: %s, product version: %s\n",
                branding::VersionText(report.fileVersion).c_str(),
                branding::VersionText(report.productVersion).c_str());
    for (const auto& s : report.strings) {
      std::printf("    %s: %s\n", s.first.c_str(), s.second.c_str());
    }
  }
  // Printed even without a version block, since the elevation does not depend on one.
  std::printf("    elevation: %s\n",
              report.elevation.empty() ? "(no manifest level)" : report.elevation.c_str());
  std::string icons;
  for (const branding::IconEntry& e : report.icons)
    icons += (icons.empty() ? "" : ", ") + IconText(e);
  std::printf("    icon: %s\n", icons.empty() ? "none" : icons.c_str());
  if (report.languages.empty()) {
    std::printf("    languages: none (the built-in English)\n");
  } else {
    std::printf("    languages:\n");
    for (const branding::IdentityReport::Language& l : report.languages) {
      std::printf("      %s: %u of %u texts\n", branding::LanguageText(l.language).c_str(), l.texts,
                  static_cast<unsigned>(texts::kTextCount));
    }
  }
  std::printf("    default language: %s\n",
              report.hasDefaultLanguage ? branding::LanguageText(report.defaultLanguage).c_str()
                                        : "none (the built-in English)");
}

namespace {

// Leaves the object open, without its closing brace, so that a caller can add members: the
// languages list appends "texts", the default language only the brace. A language without a known
// tag gets null and is still identified by its number, such as 0x0407.
std::string LanguageJson(std::uint16_t language) {
  const std::string tag = branding::TagOfLanguage(language);
  char id[8];
  std::snprintf(id, sizeof(id), "0x%04X", static_cast<unsigned>(language));
  return "{\"tag\": " + (tag.empty() ? std::string("null") : JsonText(tag)) +
         ", \"id\": " + JsonText(id);
}

}  // namespace

// Has three shapes: an object with only "fault" when reading fails, null when the image has no
// resources, and otherwise the full object with all its keys.
std::string IdentityJson(const peimage::ImageView& image, const platform::ByteSource& file) {
  branding::IdentityReport report;
  const platform::Result read = branding::ReadIdentity(image, file, report);
  if (!read) return "{\"fault\": " + JsonText(branding::IdentityFault(read, report)) + "}";
  if (!report.hasResources) return "null";
  std::string out = "{";
  if (report.hasVersion) {
    out += "\"fileVersion\": " + JsonText(branding::VersionText(report.fileVersion)) +
           ", \"productVersion\": " + JsonText(branding::VersionText(report.productVersion)) +
           ", \"strings\": {";
    for (std::size_t i = 0; i < report.strings.size(); ++i) {
      out += (i == 0 ? "" : ", ") + JsonText(report.strings[i].first) + ": " +
             JsonText(report.strings[i].second);
    }
    out += "}, ";
  } else {
    // Keeps the same keys as the branch above and, like it, ends in a comma, so that "elevation"
    // can follow either.
    out += "\"fileVersion\": null, \"productVersion\": null, \"strings\": {}, ";
  }
  out += "\"elevation\": " + (report.elevation.empty() ? "null" : JsonText(report.elevation));
  out += ", \"icons\": [";
  for (std::size_t i = 0; i < report.icons.size(); ++i) {
    const branding::IconEntry& e = report.icons[i];
    // The std::string is needed here: the separator and the literal are both plain character
    // pointers, which cannot be added.
    out += (i == 0 ? "" : ", ") + std::string("{\"width\": ") +
           std::to_string(branding::IconWidth(e)) +
           ", \"height\": " + std::to_string(branding::IconHeight(e)) +
           ", \"bitCount\": " + std::to_string(e.bitCount) + "}";
  }
  out += "], \"languages\": [";
  for (std::size_t i = 0; i < report.languages.size(); ++i) {
    out += (i == 0 ? "" : ", ") + LanguageJson(report.languages[i].language) +
           ", \"texts\": " + std::to_string(report.languages[i].texts) + "}";
  }
  out += "], \"defaultLanguage\": ";
  // The added brace closes the object that LanguageJson left open.
  out += report.hasDefaultLanguage ? LanguageJson(report.defaultLanguage) + "}" : "null";
  return out + "}";
}

}  // namespace setupkit
