// `setupkit make`: builds an installer from a stub and blob files on the build machine,
// with the code of the stub's own make mode. It takes GNU-style options and, so that
// scripts written for the stub's make mode keep working, the stub's own forms.
#include "setupkit/MakeCommand.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "packer/Packer.h"
#include "payload/Make.h"
#include "payload/Slots.h"
#include "peimage/ImageMessages.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "setupkit/Arguments.h"
#include "setupkit/IdentityOptions.h"
#include "setupkit/SignOptions.h"
#include "setupkit/Stubs.h"

namespace setupkit {

namespace {

const char kMakeUsageHead[] =
    "usage: setupkit make [--stub STUB | --arch i686|x64] [--init BLOB] [--packet BLOB]\n"
    "                     [IDENTITY OPTIONS] -o FILE [--base-length N] [--quiet]\n"
    "       setupkit make [-in:STUB] -out:FILE [-.init:BLOB] [-.packet:BLOB]\n"
    "\n"
    "Writes FILE: the stub executable with one section appended per blob file (a package\n"
    "made by 'setupkit pack'), as the stub's make mode (-m) does, byte for byte.\n"
    "Each blob is first checked with the stub's own reader: a file that is no package,\n"
    "or one the stub would refuse (paths measured under a base folder of 66 characters,\n"
    "see 'setupkit inspect --help'), is refused. An empty file carries no package: its\n"
    "section is written with size 0, which the stub skips, and a note says so.\n"
    "\n"
    "  --stub STUB        the stub to start from\n"
    "  --arch i686|x64    the installed stub of this architecture (default i686)\n"
    "  --init BLOB        the installer-side package, for the .init section\n"
    "  --packet BLOB      the product package, for the .packet section\n"
    "  -o, --out FILE     the installer to write\n"
    "  --base-length N    measure paths under a base folder of N characters (3 to 200)\n"
    "  -q, --quiet        print nothing but errors\n"
    "\n"
    "The second form takes the stub's own options (names in any letter case, -m is\n"
    "accepted and ignored); without -in: it uses the installed i686 stub. The identity\n"
    "and signing options below go with the first form only.\n"
    "Exit codes: 0 written, 1 failed, 2 usage error.\n\n";

// Joined at program start from the head and the option groups' own texts, so each group is
// described in one place. It has to stand above kMakeUsage: objects in one source file are
// initialized in the order of their definitions, and the pointer below is taken from the finished
// string.
const std::string kMakeUsageText = std::string(kMakeUsageHead) + kIdentityUsage + "\n" + kSignUsage;
const char* const kMakeUsage = kMakeUsageText.c_str();

// Written beside the output and renamed into place when complete, so that a failure or
// Ctrl-C leaves no partial installer and an existing one as it was.
// With a signer, the signed file is a second one beside the output, and only it is put
// in place.
int WriteInstallerSafely(const char* command, const std::string& out,
                         bool (*make)(const void* context, const char* path), const void* context,
                         const Signer* signer) {
  // Each of these two owns one temporary file and removes it when it goes out of scope without a
  // commit. The early returns below rely on that and do no removal of their own.
  platform::OutputFile output;
  platform::OutputFile signedOutput;
  platform::FailureRecord record;
  platform::Result result = output.Create(out, record);
  if (result) {
    // The make step writes the file by its name.
    output.file().Close();
    // The callback has reported its failure already, so nothing more is printed here. The second
    // temporary file is created only after this step has succeeded and only when there is a
    // signer.
    if (!make(context, output.temporaryPath().c_str())) return kExitFailed;
    if (signer != nullptr) result = signedOutput.Create(out, record);
  }
  if (result && signer != nullptr) {
    // The signer creates the file by its name (osslsigncode overwrites nothing): the name
    // stays reserved in the owner, which removes whatever the signer left on failure.
    signedOutput.file().Close();
    platform::RemoveFile(signedOutput.temporaryPath().c_str());
    if (!SignInstaller(command, *signer, output.temporaryPath(), signedOutput.temporaryPath())) {
      return kExitFailed;
    }
    // Only the signed file takes the output's name. The unsigned one is never committed, so its
    // owner discards it on return.
    result = signedOutput.Commit(record);
  } else if (result) {
    result = output.Commit(record);
  }
  // Just the failures of Create and Commit arrive here; those of the make and sign steps have
  // returned above. The record supplies the details that the result alone lacks.
  if (!result) {
    std::fprintf(stderr, "setupkit %s: %s\n", command, packer::FailureText(result, record).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// The stub's option names that make mode reads.
bool IsStubStyleName(std::string name) {
  // Lowers only the letters A to Z, so the outcome does not depend on the locale. ".INIT" becomes
  // ".init" and then matches the slot's section name, dot included.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name == "in" || name == "out" || name == "m") return true;
  for (const payload::PayloadSlot& slot : payload::kPayloadSlots) {
    if (name == slot.sectionName) return true;
  }
  return false;
}

// "-in:PATH", "/out:PATH", "-m": an argument in the stub's own form.
bool IsStubStyleArgument(const char* arg) {
  // A second dash marks a GNU-style option, so "--out" is turned down here. For an empty argument
  // the first test already fails, and the second character is not read.
  if ((arg[0] != '-' && arg[0] != '/') || arg[1] == '-') return false;
  const char* colon = std::strchr(arg, ':');
  const std::string name = colon != nullptr ? std::string(arg + 1, colon) : std::string(arg + 1);
  // Without a colon only "m" qualifies, which leaves "-o" and "-q" to the GNU-style parser. An
  // absolute path such as /home/stub.exe is not mistaken for an option either, as it has no colon
  // and is not "m".
  return (colon != nullptr || name == "m" || name == "M") && IsStubStyleName(name);
}

// The lower-cased name and the value of a "-name:value" argument ("-m" has no value).
void SplitStubStyleArgument(const char* arg, std::string& name, std::string& value) {
  // Expects an argument that IsStubStyleArgument has accepted. The split is at the first colon, so
  // a drive letter stays in the value: "-OUT:C:\a.exe" gives the name "out" and the value
  // "C:\a.exe".
  const char* colon = std::strchr(arg, ':');
  name = colon != nullptr ? std::string(arg + 1, colon) : std::string(arg + 1);
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  value = colon != nullptr ? std::string(colon + 1) : std::string();
}

// Shown as the stub's make mode shows it: the image's texts on standard error, a payload
// file's system error as the stub's line on standard output.
void ReportMakeFailure(const platform::Result& failure, const payload::MakeFailure& where,
                       const std::vector<payload::PayloadFile>& files) {
  // Row 0 means that none of the image's texts fits the failure. What remains is the system error
  // of one payload file, and `where.file` has to be its index in `files`, as MakeAt sets it when
  // opening a file fails.
  const unsigned row = payload::MakeFailureRow(failure, where);
  if (row != 0) {
    std::fprintf(stderr, "ERROR: %s\n", peimage::kImageMessages[row]);
    return;
  }
  const std::string operation = payload::MakeFailureOperation(failure, files[where.file].path);
  std::printf("%s\r\n", platform::FailureLine(failure.code(), operation.c_str()).c_str());
  std::fflush(stdout);
}

// The files a make run reads: the stub and the package files.
std::vector<std::string> InputsOf(const std::string& stub,
                                  const std::vector<payload::PayloadFile>& files) {
  // The stub comes first, so it is the one named if the output matches both it and a package file.
  // The paths are copied into strings of their own.
  std::vector<std::string> inputs = {stub};
  for (const payload::PayloadFile& file : files) inputs.emplace_back(file.path);
  return inputs;
}

// Entered as soon as one argument has the stub's form, and from then on every argument must have
// it. "-out:a.exe --quiet" is therefore a usage error and not a mixture of both forms.
int RunStubStyleMake(int argc, char** argv) {
  // Each argument is one option, so a value may hold blanks; the first of a name wins, as
  // in the stub.
  std::map<std::string, std::string> options;
  for (int i = 0; i < argc; ++i) {
    if (!IsStubStyleArgument(argv[i])) {
      std::fprintf(stderr, "setupkit make: mixed or malformed options\n\n%s", kMakeUsage);
      return kExitUsage;
    }
    std::string name;
    std::string value;
    SplitStubStyleArgument(argv[i], name, value);
    // emplace leaves an existing key untouched, which is what makes the first one win. Names are
    // lower-cased before this, so "-in:a -IN:b" uses a.
    options.emplace(name, value);
  }
  // The pointers returned lead into the map, so the map must not be changed from here on.
  const auto find = [&options](const char* name) -> const std::string* {
    const auto found = options.find(name);
    return found != options.end() ? &found->second : nullptr;
  };
  const std::string* in = find("in");
  const std::string* out = find("out");
  if (out == nullptr || out->empty() || (in != nullptr && in->empty())) {
    std::fprintf(stderr, "setupkit make: -out:FILE is needed\n\n%s", kMakeUsage);
    return kExitUsage;
  }
  std::string stub;
  if (in != nullptr) {
    stub = *in;
  } else {
    // The default is looked up only when -in: is absent. A missing stub ends with exit code 1, not
    // 2, because the command line itself was correct.
    stub = FindDefaultStub(StubArch::kI686);
    if (stub.empty()) {
      std::fprintf(stderr,
                   "setupkit make: no i686 stub installed beside the tool; name one "
                   "with -in:STUB\n");
      return kExitFailed;
    }
  }
  std::vector<payload::PayloadFile> files;
  // Walking the slot table, not the arguments, puts the sections in table order however the
  // options were typed. Each entry borrows its path from the map, which has to outlive the call to
  // MakeInstallerFile.
  for (const payload::PayloadSlot& slot : payload::kPayloadSlots) {
    const std::string* path = find(slot.sectionName);
    if (path != nullptr) files.push_back({slot.sectionName, path->c_str()});
  }
  // Has to come before the make step, whose final rename would put the new installer in the place
  // of the stub or package file.
  if (OutputIsAnInput("make", *out, InputsOf(stub, files))) return kExitFailed;
  // The remaining parameters keep their defaults: no identity, the default base length, messages
  // on and no signer.
  return MakeInstallerFile("make", files, stub, *out);
}

}  // namespace

int RunMakeCommand(int argc, char** argv) {
  // One argument in the stub's form, wherever it stands, hands the whole command line to the other
  // parser; the GNU-style rules below then play no part.
  for (int i = 0; i < argc; ++i) {
    if (IsStubStyleArgument(argv[i])) return RunStubStyleMake(argc, argv);
  }
  // Each rule gives the long name, the one-letter form (0 for none) and whether a value follows.
  // The identity and signing options are appended from their own lists, so a new option there is
  // accepted here without a change.
  std::vector<OptionRule> rules = {kStubOption,         kArchOption,        {"init", 0, true},
                                   {"packet", 0, true}, {"out", 'o', true}, kBaseLengthOption};
  rules.insert(rules.end(), kIdentityOptions.begin(), kIdentityOptions.end());
  rules.insert(rules.end(), kSignOptions.begin(), kSignOptions.end());
  ParsedCommand parsed = ParseCommand("make", argc, argv, rules, kMakeUsage);
  if (parsed.exitCode >= 0) return parsed.exitCode;
  const Arguments& args = parsed.args;
  const std::string* out = args.Value("out");
  if (!args.Operands().empty() || out == nullptr || out->empty()) {
    std::fprintf(stderr, "setupkit make: %s\n\n%s",
                 args.Operands().empty() ? "-o FILE is needed" : "unexpected operand", kMakeUsage);
    return kExitUsage;
  }
  branding::Identity identity;
  // This helper and the next three share one convention: 0 or more is the exit code to return at
  // once, a negative value means go on.
  const int identified = IdentityFromArguments(args, "make", *out, parsed.quiet, identity);
  if (identified >= 0) return identified;
  Signer signer;
  const int signing = SignerFromArguments(args, "make", parsed.quiet, signer);
  if (signing >= 0) return signing;
  std::string stub;
  const int chosen = ChooseStub(args, "make", stub);
  if (chosen >= 0) return chosen;
  // Needs both the identity and the chosen stub, so it cannot move above either step. It runs
  // before the installer is built, so an identity that does not fit ends the command early.
  const int fits = CheckIdentityOnStub("make", stub, *out, identity);
  if (fits >= 0) return fits;
  const std::string* init = args.Value("init");
  const std::string* packet = args.Value("packet");
  std::vector<payload::PayloadFile> files;
  // The installer-side package goes first and the product package second, whatever the order of
  // the options. The entries borrow their paths from the parsed arguments, which live until this
  // function returns.
  if (init != nullptr)
    files.push_back({payload::kPayloadSlots[payload::kInstallerSlot].sectionName, init->c_str()});
  if (packet != nullptr)
    files.push_back({payload::kPayloadSlots[payload::kProductSlot].sectionName, packet->c_str()});
  std::size_t baseLength = kDefaultBaseLength;
  if (!BaseLengthFrom(args, "make", baseLength)) return kExitUsage;
  if (OutputIsAnInput("make", *out, InputsOf(stub, files))) return kExitFailed;
  // Identity and signer are passed even when no such option was given; Make turns empty ones into
  // null.
  return MakeInstallerFile("make", files, stub, *out, &identity, baseLength, parsed.quiet, &signer);
}

namespace {

// Carries the arguments through the untyped pointer that WriteInstallerSafely hands to its
// callback. It holds pointers only and owns nothing, so whatever they point at has to last until
// the callback has returned.
struct MakeContext {
  const std::vector<payload::PayloadFile>* files;
  const std::vector<payload::Payload>* payloads;  // null: the files are opened here
  const char* stub;
  const char* command;
  // Null when there is nothing to change; MakeAt then passes no edit at all.
  const branding::Identity* identity;
};

// Writes the installer at `path`; false once the failure is reported.
bool MakeAt(const void* c, const char* path) {
  const auto* ctx = static_cast<const MakeContext*>(c);
  payload::MakeFailure where;
  platform::Result made = platform::Success();
  // Declared outside the branch that fills it, because MakeInstaller further down still reads from
  // the files opened here.
  payload::PayloadFiles opened;
  if (ctx->payloads == nullptr) {
    // The loop condition tests `made`, so the first file that cannot be opened ends it. Its index
    // is recorded for ReportMakeFailure, which looks up the path to name.
    for (std::size_t i = 0; made && i < ctx->files->size(); ++i) {
      made = opened.Add((*ctx->files)[i].sectionName, (*ctx->files)[i].path);
      if (!made) where = {payload::MakeFailure::Stage::kPayloadFile, i};
    }
  }
  if (made) {
    payload::ImageEdit edit;
    if (ctx->identity != nullptr) edit = IdentityEdit(*ctx->identity);
    made = payload::MakeInstaller(ctx->stub, path,
                                  ctx->payloads != nullptr ? *ctx->payloads : opened.payloads(),
                                  &where, ctx->identity != nullptr ? &edit : nullptr);
  }
  // Two kinds of failure are told in this tool's own words, naming the command: a stub that
  // already carries payload sections, and an identity that cannot be applied. The others go to
  // ReportMakeFailure, which uses the stub's wording.
  if (!made && made.code() == platform::kErrorAlreadyInitialized) {
    std::fprintf(stderr,
                 "setupkit %s: the stub %s is an installer already (it carries payload "
                 "sections); make from a plain stub\n",
                 ctx->command, ctx->stub);
  } else if (!made && where.stage == payload::MakeFailure::Stage::kEdit) {
    std::fprintf(stderr, "setupkit %s: cannot give the installer its identity: %s\n", ctx->command,
                 made.what());
  } else if (!made) {
    ReportMakeFailure(made, where, *ctx->files);
  }
  return made.ok();
}

// Both forms of MakeInstallerFile end here. A null `payloads` makes MakeAt open the files by their
// paths; otherwise the given sources are used and the paths serve for the checks and the messages.
int Make(const char* command, const std::vector<payload::PayloadFile>& files,
         const std::vector<payload::Payload>* payloads, const std::string& stub,
         const std::string& out, const branding::Identity* identity, std::size_t baseLength,
         bool quiet, const Signer* signer) {
  // Comes first, so a refused package ends the run before a temporary file is created beside the
  // output.
  if (!CheckPayloadFiles(command, files, baseLength, quiet)) return kExitFailed;
  // Lives on this stack frame, which is enough because WriteInstallerSafely calls the function
  // before it returns and keeps no pointer. An empty identity becomes null here, so later steps
  // need only the null test.
  const MakeContext context{&files, payloads, stub.c_str(), command,
                            identity != nullptr && !identity->Empty() ? identity : nullptr};
  return WriteInstallerSafely(command, out, MakeAt, &context,
                              signer != nullptr && !signer->Empty() ? signer : nullptr);
}

}  // namespace

bool OutputIsAnInput(const char* command, const std::string& out,
                     const std::vector<std::string>& inputs) {
  platform::FileIdentity written;
  // What is compared is the identity of the files, not the spelling of their paths, so "a.exe" and
  // "./a.exe" count as the same file.
  if (!platform::IdentifyPath(out.c_str(), written)) return false;  // nothing there yet
  for (const std::string& input : inputs) {
    platform::FileIdentity read;
    // An input that cannot be identified is passed over here and does not count as a match; the
    // later step that reads it has to report it.
    if (platform::IdentifyPath(input.c_str(), read) && platform::SameFile(written, read)) {
      std::fprintf(stderr,
                   "setupkit %s: the output %s is the input %s; write the installer "
                   "to another file\n",
                   command, out.c_str(), input.c_str());
      return true;
    }
  }
  return false;
}

int MakeInstallerFile(const char* command, const std::vector<payload::PayloadFile>& files,
                      const std::string& stub, const std::string& out,
                      const branding::Identity* identity, std::size_t baseLength, bool quiet,
                      const Signer* signer) {
  return Make(command, files, nullptr, stub, out, identity, baseLength, quiet, signer);
}

int MakeInstallerFile(const char* command, const std::vector<payload::PayloadFile>& files,
                      const std::vector<payload::Payload>& payloads, const std::string& stub,
                      const std::string& out, const branding::Identity* identity,
                      std::size_t baseLength, bool quiet, const Signer* signer) {
  return Make(command, files, &payloads, stub, out, identity, baseLength, quiet, signer);
}

}  // namespace setupkit
