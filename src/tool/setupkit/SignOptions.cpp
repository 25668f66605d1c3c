/*
 * Turns the signing options into a Signer and later runs it on a finished installer.
 * SignerFromArguments comes first: it gathers the values, settles on one of the two forms and
 * leaves an argument vector with the placeholders unfilled. SignInstaller then takes that Signer
 * with two paths, fills the placeholders, runs the program and has CheckSignedOutput compare the
 * result with the unsigned input. Both print the reason for a failure themselves, so their caller
 * only has to pass on the exit code or the false.
 */
#include "setupkit/SignOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "authenticode/ImageDigest.h"
#include "authenticode/Signature.h"
#include "peimage/ImageFile.h"
#include "peimage/ImageMessages.h"
#include "platform/platform.h"
#include "platform/run_program.h"
#include "platform/safe_files.h"
#include "setupkit/IdentityOptions.h"
#include "setupkit/SignatureReport.h"

namespace setupkit {

namespace {

// Arrays rather than pointers, because FillCommandTemplate takes their lengths with sizeof less
// the zero byte: 4 for {in}, 5 for {out}.
const char kIn[] = "{in}";
const char kOut[] = "{out}";

// The signing options by name, from the identity file and the command line.
using SigningValues = std::map<std::string, std::string>;

// Null means the option was not given, which callers keep apart from one given with an empty
// value. The pointer leads into `values`, so it holds only as long as that map entry does.
const std::string* Find(const SigningValues& values, const char* name) {
  const auto found = values.find(name);
  return found != values.end() ? &found->second : nullptr;
}

// The signing options given, or else the identity file's signing keys: options replace
// the file's signing as a whole, so that one never mixes with the other. False once a
// fault of the file is shown.
bool CollectSigningValues(const Arguments& args, const char* command, SigningValues& values) {
  for (const OptionRule& rule : kSignOptions) {
    if (const std::string* value = args.Value(rule.longName)) values[rule.longName] = *value;
  }
  const std::string* file = args.Value("identity");
  // One signing option is enough to leave the file unread. With --sign-timestamp alone on the
  // command line, an identity file's sign-pkcs12 is not looked at, and SignerFromArguments then
  // refuses the timestamp for want of a PKCS#12 file.
  if (!values.empty() || file == nullptr) return true;
  SigningValues all;
  std::vector<std::string> translations;
  std::string error;
  if (!ReadIdentityFile(*file, all, translations, error)) {
    std::fprintf(stderr, "setupkit %s: identity file %s: %s\n", command, file->c_str(),
                 error.c_str());
    return false;
  }
  // The identity file may hold other keys as well; without this filter they would end up among the
  // signing values.
  for (const auto& v : all) {
    if (IsSigningKey(v.first)) values.insert(v);
  }
  return true;
}

// The placeholder may be part of a longer word, so --output={out} counts.
bool HasWordWith(const std::vector<std::string>& words, const char* placeholder) {
  for (const std::string& w : words) {
    if (w.find(placeholder) != std::string::npos) return true;
  }
  return false;
}

// Returns the exit code so that a caller can report a fault and leave in one statement.
int UsageFault(const char* command, const std::string& text) {
  std::fprintf(stderr, "setupkit %s: %s\n", command, text.c_str());
  return kExitUsage;
}

// Checks a vendor's template before anything runs. The words stay in signer.arguments with their
// placeholders, since the paths are known only to SignInstaller.
int CommandSigner(const char* command, const std::string& text, Signer& signer) {
  std::string error;
  if (!SplitCommandTemplate(text, signer.arguments, error)) {
    return UsageFault(command, "--sign-command: " + error);
  }
  // A blank template splits without error into no words, so it has to be caught here.
  if (signer.arguments.empty() || !HasWordWith(signer.arguments, kIn) ||
      !HasWordWith(signer.arguments, kOut)) {
    return UsageFault(command, "--sign-command needs a program and both {in} and {out}");
  }
  // Refuses a '{' anywhere in the first word, so filling the template cannot change which program
  // is run.
  if (signer.arguments[0].find('{') != std::string::npos) {
    return UsageFault(command, "--sign-command: the program's name cannot be a placeholder");
  }
  return -1;
}

// osslsigncode with a PKCS#12 file and SHA-256; the pass phrase comes from a file that
// osslsigncode reads itself, or from our environment through its standard input, so that
// it never appears in an argument list.
int BuiltInSigner(const SigningValues& values, const char* command, Signer& signer) {
  const std::string* passwordFile = Find(values, "sign-password-file");
  const std::string* passwordEnv = Find(values, "sign-password-env");
  const std::string* timestamp = Find(values, "sign-timestamp");
  if (passwordFile != nullptr && passwordEnv != nullptr) {
    return UsageFault(command, "--sign-password-file and --sign-password-env exclude each other");
  }
  // Needs sign-pkcs12 to be present, which SignerFromArguments has made sure of before the call.
  // With my.p12 and the password file p.txt the finished vector is: osslsigncode sign -pkcs12
  // my.p12 -h sha256 -readpass p.txt -in {in} -out {out}.
  signer.arguments = {"osslsigncode", "sign",  "-pkcs12", *Find(values, "sign-pkcs12"),
                      "-h",           "sha256"};
  if (passwordFile != nullptr) {
    platform::PathKind kind = platform::PathKind::kMissing;
    // A folder is refused like a missing path. This ends with kExitFailed, unlike the option
    // faults around it, which end with kExitUsage.
    if (!platform::ExaminePath(passwordFile->c_str(), kind) || kind != platform::PathKind::kFile) {
      std::fprintf(stderr, "setupkit %s: --sign-password-file %s: no such file\n", command,
                   passwordFile->c_str());
      return kExitFailed;
    }
    signer.arguments.insert(signer.arguments.end(), {"-readpass", *passwordFile});
  } else if (passwordEnv != nullptr) {
    // An empty variable name is treated as a variable that is not set, without asking getenv.
    const char* value = passwordEnv->empty() ? nullptr : std::getenv(passwordEnv->c_str());
    if (value == nullptr) {
      return UsageFault(command, "--sign-password-env: " + *passwordEnv + " is not set");
    }
    // A phrase of exactly kMaxProgramInput bytes is already too long; the longest accepted is one
    // byte shorter.
    if (std::strlen(value) >= platform::kMaxProgramInput) {
      return UsageFault(command, "--sign-password-env: the pass phrase is too long");
    }
    // These two lines belong together: SignInstaller feeds signer.input to the program's standard
    // input, and -readpass /dev/stdin makes osslsigncode read it there.
    signer.input = value;
    signer.arguments.insert(signer.arguments.end(), {"-readpass", "/dev/stdin"});
  }
  if (timestamp != nullptr) {
    if (timestamp->empty()) return UsageFault(command, "--sign-timestamp is empty");
    signer.arguments.insert(signer.arguments.end(), {"-ts", *timestamp});
  }
  signer.arguments.insert(signer.arguments.end(), {"-in", kIn, "-out", kOut});
  return -1;
}

// The installer's digest before signing: what the signature must sign.
bool UnsignedDigest(const std::string& path, std::uint8_t (&digest)[authenticode::kSha256Size],
                    std::string& error) {
  peimage::ImageFile file;
  platform::Result result = file.Open(path.c_str());
  authenticode::DigestLayout layout;
  // Each step runs only when the one before it succeeded, so `result` keeps the first failure and
  // `digest` is meaningful only when true is returned.
  if (result) result = authenticode::FindDigestLayout(file.View(), layout);
  if (result) result = authenticode::ImageDigestSha256(file.Source(), layout, digest);
  if (!result) error = result.what();
  return result.ok();
}

// The signer's output as it must be before it is kept; false once the reason is shown.
bool CheckSignedOutput(const char* command, const std::string& unsignedPath,
                       const std::string& signedPath, bool quiet) {
  std::uint8_t expected[authenticode::kSha256Size];
  std::string error;
  if (!UnsignedDigest(unsignedPath, expected, error)) {
    std::fprintf(stderr, "setupkit %s: cannot hash the installer: %s\n", command, error.c_str());
    return false;
  }
  platform::File written;
  std::uint64_t size = 0;
  // An exit code of 0 does not prove that a file was written. A missing or empty output gets its
  // own message here, before the image reader would call it unsound.
  if (!written.OpenForReadShared(signedPath.c_str()) || !written.Size(size) || size == 0) {
    std::fprintf(stderr, "setupkit %s: the signer wrote nothing: no installer written\n", command);
    return false;
  }
  written.Close();
  peimage::ImageFile file;
  const platform::Result opened = file.Open(signedPath.c_str());
  if (!opened) {
    std::fprintf(stderr,
                 "setupkit %s: the signer's output is not a sound image (%s): no "
                 "installer written\n",
                 command, peimage::ImageMessage(opened));
    return false;
  }
  const authenticode::SignatureCheck check =
      authenticode::CheckSignature(file.View(), file.Source());
  // Told apart from the other verdicts for the sake of its message; after it, any verdict but
  // kSound is refused too.
  if (check.verdict == authenticode::SignatureVerdict::kNone) {
    std::fprintf(stderr,
                 "setupkit %s: the signer's output carries no signature: no installer "
                 "written\n",
                 command);
    return false;
  }
  if (check.verdict != authenticode::SignatureVerdict::kSound) {
    std::fprintf(stderr, "setupkit %s: the signature is %s: %s: no installer written\n", command,
                 authenticode::VerdictText(check.verdict), check.fault.c_str());
    return false;
  }
  // A sound verdict says only that the signature fits the file it sits in. A signer that altered
  // the installer and then signed the result would pass that test, but not this one. The
  // comparison works because Authenticode leaves the signature itself out of the digest.
  // claims.digest must hold at least kSha256Size bytes.
  if (std::memcmp(check.claims.digest.data(), expected, sizeof(expected)) != 0) {
    std::fprintf(stderr,
                 "setupkit %s: the signer changed the installer (the signed digest is "
                 "not the installer's): no installer written\n",
                 command);
    return false;
  }
  if (!quiet) PrintSignatureLine("signed", check);
  return true;
}

}  // namespace

// CollectSigningValues walks this table, so a name added here is picked up from the command line.
// The identity file goes by IsSigningKey instead, and the names must match those given to Find and
// shown in kSignUsage.
const std::vector<OptionRule> kSignOptions = {{"sign-command", 0, true},
                                              {"sign-pkcs12", 0, true},
                                              {"sign-password-file", 0, true},
                                              {"sign-password-env", 0, true},
                                              {"sign-timestamp", 0, true}};

const char kSignUsage[] =
    "Signing (when the installer is complete; it is kept only when its signature signs\n"
    "its own SHA-256 Authenticode digest, and a signer that fails leaves no installer):\n"
    "  --sign-command 'TEMPLATE'  run this command, split into words by the tool (no\n"
    "                           shell), with {in} the unsigned and {out} the signed file\n"
    "  --sign-pkcs12 FILE       sign with osslsigncode, SHA-256, this PKCS#12 file\n"
    "  --sign-password-file FILE  its pass phrase, read from FILE by osslsigncode\n"
    "  --sign-password-env VAR  its pass phrase, from the environment variable VAR\n"
    "  --sign-timestamp URL     time-stamp at this RFC 3161 server\n";

bool SplitCommandTemplate(const std::string& text, std::vector<std::string>& words,
                          std::string& error) {
  words.clear();
  std::string word;
  // Kept apart from word.empty() so that a quoted empty string still makes a word: a '' b gives
  // three words, the middle one empty.
  bool inWord = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '\'' || c == '"') {
      const std::size_t start = i;
      // Moves the outer loop's index up to the closing quote, which the outer ++i then steps over.
      // A quote does not end the word: --name="a b"c becomes the single word --name=a bc.
      for (++i; i < text.size() && text[i] != c; ++i) {
        // Inside double quotes, a backslash before any other character stays in the text, so
        // "C:\keys" keeps its backslash.
        if (c == '"' && text[i] == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '"' || text[i + 1] == '\\')) {
          ++i;
        }
        word += text[i];
      }
      // No closing quote was found. Positions are reported from 1: in sign 'x the quote has index
      // 5 and is reported as character 6.
      if (i == text.size()) {
        error = "unfinished quote at character " + std::to_string(start + 1);
        return false;
      }
    } else if (c == '\\') {
      if (++i == text.size()) {
        error = "a backslash at the end";
        return false;
      }
      word += text[i];
    } else {
      word += c;
    }
  }
  // The last word has no blank after it to end it.
  if (inWord) words.push_back(word);
  return true;
}

std::vector<std::string> FillCommandTemplate(const std::vector<std::string>& words,
                                             const std::string& in, const std::string& out) {
  std::vector<std::string> filled;
  for (const std::string& w : words) {
    std::string result;
    // The loop head has no increment because each branch moves on by what it consumed. With the
    // output path /tmp/s.exe, --output={out} becomes --output=/tmp/s.exe; a brace that starts
    // neither placeholder is copied as it is.
    for (std::size_t i = 0; i < w.size();) {
      if (w.compare(i, sizeof(kIn) - 1, kIn) == 0) {
        result += in;
        i += sizeof(kIn) - 1;
      } else if (w.compare(i, sizeof(kOut) - 1, kOut) == 0) {
        result += out;
        i += sizeof(kOut) - 1;
      } else {
        result += w[i++];
      }
    }
    filled.push_back(result);
  }
  return filled;
}

int SignerFromArguments(const Arguments& args, const char* command, bool quiet, Signer& signer) {
  signer = Signer();
  signer.quiet = quiet;
  SigningValues values;
  if (!CollectSigningValues(args, command, values)) return kExitFailed;
  const std::string* text = Find(values, "sign-command");
  const std::string* p12 = Find(values, "sign-pkcs12");
  if (text != nullptr && p12 != nullptr) {
    return UsageFault(command, "--sign-command and --sign-pkcs12 exclude each other");
  }
  // Also catches these options next to --sign-command, which has no use for them.
  if (p12 == nullptr &&
      (Find(values, "sign-password-file") != nullptr ||
       Find(values, "sign-password-env") != nullptr || Find(values, "sign-timestamp") != nullptr)) {
    return UsageFault(command,
                      "--sign-password-file, --sign-password-env and --sign-timestamp "
                      "go with --sign-pkcs12");
  }
  // Tests for presence, not content: --sign-command '' reaches CommandSigner and is refused there,
  // rather than passing for no signer at all.
  if (text != nullptr) return CommandSigner(command, *text, signer);
  if (p12 != nullptr) {
    if (p12->empty()) return UsageFault(command, "--sign-pkcs12 is empty");
    return BuiltInSigner(values, command, signer);
  }
  // No signer was named: `signer` stays Empty() and the command goes on.
  return -1;
}

bool SignInstaller(const char* command, const Signer& signer, const std::string& unsignedPath,
                   const std::string& signedPath) {
  // Needs a signer that is not Empty(), since the messages below read arguments[0].
  const std::vector<std::string> arguments =
      FillCommandTemplate(signer.arguments, unsignedPath, signedPath);
  // Pushes out our own buffered lines before another program runs, so that they cannot land after
  // text it writes to the same stream.
  std::fflush(stdout);
  int exitCode = -1;
  const platform::Result ran = platform::RunProgram(arguments, signer.input, exitCode);
  // Here the program could not be run; a non-zero exitCode below means that it ran and reported a
  // failure.
  if (!ran) {
    std::fprintf(stderr, "setupkit %s: %s %s (%s): no installer written\n", command, ran.what(),
                 arguments[0].c_str(), platform::ErrorText(ran.code()).c_str());
    return false;
  }
  if (exitCode != 0) {
    std::fprintf(stderr,
                 "setupkit %s: the signer %s failed (exit code %d): no installer "
                 "written\n",
                 command, arguments[0].c_str(), exitCode);
    return false;
  }
  return CheckSignedOutput(command, unsignedPath, signedPath, signer.quiet);
}

}  // namespace setupkit
