// GNU-style arguments of one command: long options as "--name VALUE" or "--name=VALUE",
// short ones as "-o VALUE" or "-oVALUE", flags, operands anywhere, and "--" ending the
// options. A repeated option's last value counts, but for options that collect every value.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace setupkit {

// Exit codes of every command.
constexpr int kExitOk = 0;      // done
constexpr int kExitFailed = 1;  // the work failed or the input is not sound
constexpr int kExitUsage = 2;   // the command line is wrong

struct OptionRule {
  const char* longName;  // without the dashes
  char shortName;        // 0 for none
  bool takesValue;
};

class Arguments {
 public:
  // False with `error` set for an unknown option or one without its value.
  bool Parse(int argc, char** argv, const std::vector<OptionRule>& rules, std::string& error);

  bool Has(const char* longName) const;
  // The option's value, or nullptr when it was not given.
  const std::string* Value(const char* longName) const;
  // Every value of an option that may be given more than once, in the order given.
  std::vector<std::string> Values(const char* longName) const;
  const std::vector<std::string>& Operands() const { return operands_; }

 private:
  std::vector<std::pair<std::string, std::string>> given_;
  std::vector<std::string> operands_;
};

// Options that every command takes.
constexpr OptionRule kHelpOption = {"help", 'h', false};
constexpr OptionRule kQuietOption = {"quiet", 'q', false};

// One command's arguments after --help and --quiet have been handled.
struct ParsedCommand {
  Arguments args;
  bool quiet = false;
  int exitCode = -1;  // -1: go on; otherwise end the command with this code
};

// Parses `argv` with `rules` plus --help and --quiet. --help prints `usage` to standard
// output (exit code 0); a usage error prints "setupkit COMMAND: ERROR" and `usage` to
// standard error (exit code 2).
ParsedCommand ParseCommand(const char* command, int argc, char** argv,
                           std::vector<OptionRule> rules, const char* usage);

// A --jobs value: a whole number from 1 to 64. False for anything else.
bool ParseJobs(const std::string& text, unsigned& jobs);

}  // namespace setupkit
