/*
 * Sorts a command line into options and operands and answers questions about the result. Parse
 * matches an argument against the caller's rules and stores it under the rule's long name, so Has,
 * Value and Values find an option by that name whichever spelling was typed. ParseCommand wraps
 * this for one command: it adds the common options and turns a request for help or a usage error
 * into an exit code, leaving -1 when the command should go on.
 */
#include "setupkit/Arguments.h"

#include <cstring>

namespace setupkit {

namespace {

const OptionRule* FindLong(const std::vector<OptionRule>& rules, const std::string& name) {
  for (const OptionRule& s : rules) {
    if (name == s.longName) return &s;
  }
  return nullptr;
}

const OptionRule* FindShort(const std::vector<OptionRule>& rules, char name) {
  for (const OptionRule& s : rules) {
    if (s.shortName != 0 && s.shortName == name) return &s;
  }
  return nullptr;
}

}  // namespace

bool Arguments::Parse(int argc, char** argv, const std::vector<OptionRule>& rules,
                      std::string& error) {
  given_.clear();
  operands_.clear();
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" and an empty argument are shorter than two characters and so count as operands.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands_.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    const OptionRule* rule = nullptr;
    std::string value;
    bool hasValue = false;
    if (arg[1] == '-') {
      // The first equals sign splits: in "--out=a=b" it is at index 5, so the name is the 3
      // characters from index 2 and the value is "a=b".
      const std::size_t equals = arg.find('=');
      const std::string name =
          arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
      rule = FindLong(rules, name);
      if (rule == nullptr) {
        error = "unknown option '--" + name + "'";
        return false;
      }
      if (equals != std::string::npos) {
        if (!rule->takesValue) {
          error = "option '--" + name + "' takes no value";
          return false;
        }
        value = arg.substr(equals + 1);
        hasValue = true;
      }
    } else {
      rule = FindShort(rules, arg[1]);
      if (rule == nullptr) {
        error = "unknown option '" + arg + "'";
        return false;
      }
      // The rest of a short option is its value, so "-ofile" gives "file"; flags cannot be joined,
      // and "-qh" is refused as unknown.
      if (arg.size() > 2) {
        if (!rule->takesValue) {
          error = "unknown option '" + arg + "'";
          return false;
        }
        value = arg.substr(2);
        hasValue = true;
      }
    }
    // The next argument is taken whatever it looks like: "--out --quiet" makes "--quiet" the
    // value. "--out=" has a value already, an empty one, and takes nothing more.
    if (rule->takesValue && !hasValue) {
      if (i + 1 >= argc) {
        error = "option '--" + std::string(rule->longName) + "' needs a value";
        return false;
      }
      value = argv[++i];
    }
    given_.emplace_back(rule->longName, value);
  }
  return true;
}

bool Arguments::Has(const char* longName) const { return Value(longName) != nullptr; }

const std::string* Arguments::Value(const char* longName) const {
  // Searched from the back, so that the last of repeated options wins. The pointer leads into
  // given_ and holds until the next Parse.
  for (auto it = given_.rbegin(); it != given_.rend(); ++it) {
    if (it->first == longName) return &it->second;
  }
  return nullptr;
}

std::vector<std::string> Arguments::Values(const char* longName) const {
  std::vector<std::string> values;
  for (const auto& given : given_) {
    if (given.first == longName) values.push_back(given.second);
  }
  return values;
}

ParsedCommand ParseCommand(const char* command, int argc, char** argv,
                           std::vector<OptionRule> rules, const char* usage) {
  rules.push_back(kHelpOption);
  rules.push_back(kQuietOption);
  ParsedCommand parsed;
  std::string error;
  if (!parsed.args.Parse(argc, argv, rules, error)) {
    std::fprintf(stderr, "setupkit %s: %s\n\n%s", command, error.c_str(), usage);
    parsed.exitCode = kExitUsage;
    return parsed;
  }
  if (parsed.args.Has("help")) {
    std::fputs(usage, stdout);
    parsed.exitCode = kExitOk;
    return parsed;
  }
  parsed.quiet = parsed.args.Has("quiet");
  return parsed;
}

bool ParseJobs(const std::string& text, unsigned& jobs) {
  // Two digits at most keep the value below 100, so it cannot overflow; "08" passes as 8. `jobs`
  // is left alone on failure.
  if (text.empty() || text.size() > 2) return false;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value < 1 || value > 64) return false;
  jobs = value;
  return true;
}

}  // namespace setupkit
