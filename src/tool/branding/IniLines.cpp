/*
 * Splits the bytes of a one-section INI text into trimmed KEY = VALUE entries, numbering lines
 * from 1. ReadIniLines goes line by line and stops at the first bad one, with a message that
 * LineLabel opens. Refusing unknown or repeated keys is left to the caller.
 */
#include "branding/IniLines.h"

#include "branding/VersionBlock.h"

namespace branding {

namespace {

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string LineLabel(unsigned number) { return "line " + std::to_string(number) + ": "; }

bool ReadIniLines(const std::string& bytes, const char* section, std::vector<IniLine>& lines,
                  std::string& error) {
  lines.clear();
  std::string text = bytes;
  // A UTF-8 byte order mark would otherwise stick to the first line and hide its '[' or '#'.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  const std::string header = std::string("[") + section + "]";
  std::size_t start = 0;
  for (unsigned number = 1; start < text.size(); ++number) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string raw = text.substr(start, end - start);
    start = end + 1;
    std::u16string unused;
    // Comes before comment lines are skipped, so they must be UTF-8 too.
    if (!Utf8ToUtf16(raw, unused)) {
      error = LineLabel(number) + "not UTF-8";
      return false;
    }
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line == header) continue;
      const bool vowel = std::string("aeiou").find(section[0]) != std::string::npos;
      error = LineLabel(number) + "only " + (vowel ? "an " : "a ") + header + " section is known";
      return false;
    }
    // The first '=' splits: "a = b=c" gives key "a" and value "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) {
      error = LineLabel(number) + "expected KEY = VALUE";
      return false;
    }
    IniLine taken;
    taken.number = number;
    taken.key = Trim(line.substr(0, equals));
    taken.value = Trim(line.substr(equals + 1));
    // Only one outer pair goes, after trimming, so blanks inside the quotes survive.
    if (taken.value.size() >= 2 && taken.value.front() == '"' && taken.value.back() == '"') {
      taken.value = taken.value.substr(1, taken.value.size() - 2);
    }
    lines.push_back(taken);
  }
  return true;
}

}  // namespace branding
