// The installer's identity on the command line of `setupkit make` and `build`: the icon,
// the version block's values, the manifest's elevation and the stub's texts in the
// vendor's languages, given as options or in one identity file.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "branding/Identity.h"
#include "payload/Make.h"
#include "setupkit/Arguments.h"

namespace setupkit {

// The options, for the commands that take them, and their lines of the usage text.
extern const std::vector<OptionRule> kIdentityOptions;
extern const char kIdentityUsage[];

// Reads the identity file into `values` (key -> value) and its translation files, in the
// order given, into `translations`; the paths of the icon, the translations, the PKCS#12
// file and the pass phrase file are taken relative to the file's folder. False with
// `error` set for an unknown key, another section, a key other than "translation" given
// twice or an unknown default language.
bool ReadIdentityFile(const std::string& path, std::map<std::string, std::string>& values,
                      std::vector<std::string>& translations, std::string& error);
// Whether the identity file's `key` is one of the signing options'.
bool IsSigningKey(const std::string& key);

// Fills `identity` from the identity file and the options (an option wins over the file;
// --translation options replace the file's translations), with OriginalFilename
// defaulting to `out`'s file name when any version block value, icon or elevation is
// given. The translations are read and checked here, before any packing; a note per
// language names the texts it leaves out (unless `quiet`). On a fault prints it, prefixed
// with "setupkit COMMAND: ", and returns the exit code; -1 when the command goes on (with
// an empty identity when none was given).
int IdentityFromArguments(const Arguments& args, const char* command, const std::string& out,
                          bool quiet, branding::Identity& identity);

// Tries the identity on the stub, so that a fault shows before any work: -1, or the exit
// code after printing why. A stub that cannot be loaded is left for the make step to
// report.
int CheckIdentityOnStub(const char* command, const std::string& stub, const std::string& out,
                        const branding::Identity& identity);

// The image edit that writes `identity` (which must outlive the edit) and the checksum.
payload::ImageEdit IdentityEdit(const branding::Identity& identity);

}  // namespace setupkit
