#include "cmdline/CmdLineParser.h"

#include <cstring>
#include <utility>

namespace cmdline {

void LowerAnsi(std::string& text) {
  // The command line is UTF-8, and every option name is ASCII.
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

const char* SkipProgramPath(const char* commandLine) {
  const char* p = commandLine;
  if (*p == '"') {
    p = NextChar(p);
    while (*p != '\0' && *p != '"') p = NextChar(p);
    return NextChar(p);  // behind the closing quote, or at the end
  }
  while (*p != '\0' && *p != ' ') p = NextChar(p);
  return p;
}

}  // namespace cmdline

namespace {

// First character of `set` at or after `p`, stepping whole characters; nullptr if none.
const char* FindFirstOf(const char* p, const char* set) {
  for (; *p != '\0'; p = cmdline::NextChar(p)) {
    if (std::strchr(set, *p) != nullptr) return p;
  }
  return nullptr;
}

}  // namespace

std::string cmdline::CCmdLineParser::Fold(std::string name) const {
  if (!caseSensitive) cmdline::LowerAnsi(name);
  return name;
}

void cmdline::CCmdLineParser::Store(std::string name, std::string value) {
  if (name.empty()) return;
  name = Fold(std::move(name));
  if (Find(name) != nullptr) return;  // the first occurrence wins
  options.emplace_back(std::move(name), std::move(value));
}

void cmdline::CCmdLineParser::Parse(const char* commandLine) {
  options.clear();
  if (commandLine == nullptr) return;
  const char* cursor = commandLine;
  while (*cursor != '\0') {
    const char* start = FindFirstOf(cursor, "-/");
    if (start == nullptr) return;
    const char* name = start + 1;
    if (*name == '\0') return;
    const char* end = FindFirstOf(name, " :");
    if (end == nullptr) {
      Store(name, std::string());
      return;
    }
    if (*end == ' ' || end[1] == '\0') {
      Store(std::string(name, end), std::string());
      cursor = end + 1;
      continue;
    }
    // A colon with at least one character behind it: a value follows.
    const char* value = end + 1;
    const char* valueEnd;
    if (*value == '"') {
      ++value;
      valueEnd = FindFirstOf(value, "\"");
    } else {
      valueEnd = FindFirstOf(value, " ");
    }
    if (valueEnd == nullptr) {
      Store(std::string(name, end), std::string(value));
      return;
    }
    Store(std::string(name, end), std::string(value, valueEnd));
    cursor = valueEnd + 1;
  }
}

const std::string* cmdline::CCmdLineParser::FindOption(const char* name) const {
  if (name == nullptr) return nullptr;
  return Find(Fold(name));
}

const std::string* cmdline::CCmdLineParser::Find(const std::string& folded) const {
  for (const auto& option : options) {
    if (option.first == folded) return &option.second;
  }
  return nullptr;
}
