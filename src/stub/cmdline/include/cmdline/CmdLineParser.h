// CCmdLineParser: turns the raw process command line into named options.
//
// Grammar: an option starts at any '-' or '/', its name ends at the first blank or
// colon; "name:value" gives a value, which may be quoted ("...") to hold blanks. Only
// the blank separates. The first occurrence of a name wins. Names are stored and
// looked up lower-cased unless the parser is case-sensitive; values keep their case.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/paths.h"

namespace cmdline {

class CCmdLineParser {
 public:
  CCmdLineParser() = default;
  virtual ~CCmdLineParser() = default;

  // Forgets every option of an earlier call, then parses `commandLine`.
  void Parse(const char* commandLine);

  // The value of option `name` (empty when it had none), or nullptr when absent.
  const std::string* FindOption(const char* name) const;

  // Every option by name, for a caller that wants them all; the stub only looks names up.
  std::map<std::string, std::string> Options() const {
    return std::map<std::string, std::string>(options.begin(), options.end());
  }

 private:
  void Store(std::string name, std::string value);
  std::string Fold(std::string name) const;
  const std::string* Find(const std::string& folded) const;

  // Name and value in the order of first occurrence: a command line holds a handful, and
  // a list costs the stub far less code than a tree.
  std::vector<std::pair<std::string, std::string>> options;
  bool caseSensitive = false;
};

// Steps over one byte of the UTF-8 command line (the platform's one stepping; no byte of a
// multi-byte character is a blank, quote or separator). Never steps over the terminating NUL.
using platform::NextChar;

// Lower-cases the ASCII letters of an option name in place.
void LowerAnsi(std::string& text);

// The text behind the program path at the front of a command line: the first token,
// quoted or up to the first blank, is skipped.
const char* SkipProgramPath(const char* commandLine);

}  // namespace cmdline
