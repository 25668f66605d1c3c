// The small INI files a vendor writes for the tool (the identity file, a translation
// file): UTF-8, one `KEY = VALUE` a line under one optional section header.
#pragma once

#include <string>
#include <vector>

namespace branding {

struct IniLine {
  unsigned number = 0;  // from 1
  std::string key;
  std::string value;
};

// `text`'s KEY = VALUE lines, in order. A leading byte-order mark is skipped; blank lines
// and lines starting with '#' or ';' too; `[section]` is the one header allowed. Blanks
// around a key and a value go, and double quotes around a whole value. False with `error`
// ("line N: ...") at the first line that is no UTF-8, another header, or has no '='.
bool ReadIniLines(const std::string& text, const char* section, std::vector<IniLine>& lines,
                  std::string& error);

// "line N: ", the start of a message about one line.
std::string LineLabel(unsigned number);

}  // namespace branding
