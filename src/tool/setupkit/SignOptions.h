// Signing the installer on the command line of `setupkit make` and `build`: a signing
// command of the vendor's, or the built-in osslsigncode form with a PKCS#12 file. The
// installer is signed when it is complete, identity included, and kept only when its
// signature signs its own Authenticode digest.
#pragma once

#include <string>
#include <vector>

#include "setupkit/Arguments.h"

namespace setupkit {

extern const std::vector<OptionRule> kSignOptions;
extern const char kSignUsage[];

// The signer's argument vector with the placeholders "{in}" and "{out}" still in it, and
// what it reads on its standard input (a pass phrase), if anything.
struct Signer {
  std::vector<std::string> arguments;
  std::string input;
  bool quiet = false;
  bool Empty() const { return arguments.empty(); }
};

// Splits a --sign-command template into words: blanks separate them, '...' keeps its
// text as it is, "..." too but for \" and \\, and a backslash outside quotes keeps the
// next character. False with `error` set for an unfinished quote or escape.
bool SplitCommandTemplate(const std::string& text, std::vector<std::string>& words,
                          std::string& error);

// The signer's arguments with every "{in}" and "{out}" replaced by the paths; a path is
// put in as it is and never searched for placeholders itself.
std::vector<std::string> FillCommandTemplate(const std::vector<std::string>& words,
                                             const std::string& in, const std::string& out);

// Fills `signer` from the options and the identity file's signing keys (options given
// win; empty when neither names a signer). On a fault prints it,
// prefixed with "setupkit COMMAND: ", and returns the exit code; -1 when the command
// goes on.
int SignerFromArguments(const Arguments& args, const char* command, bool quiet, Signer& signer);

// Runs the signer from `unsignedPath` to `signedPath` and checks its output: a sound
// image whose signature signs the SHA-256 Authenticode digest of the unsigned installer,
// which is also the signed file's own. False once the reason is shown.
bool SignInstaller(const char* command, const Signer& signer, const std::string& unsignedPath,
                   const std::string& signedPath);

}  // namespace setupkit
