// `setupkit make`: builds an installer from a stub and blob files on the build machine,
// with the code of the stub's own make mode. It takes GNU-style options and, so that
// scripts written for the stub's make mode keep working, the stub's own forms.
#include "setupkit/MakeCommand.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cmdline/CmdLineParser.h"
#include "peimage/MakeInstaller.h"
#include "peimage/PayloadSections.h"
#include "platform/platform.h"
#include "platform/safe_files.h"
#include "setupkit/Arguments.h"
#include "setupkit/Stubs.h"

namespace setupkit {

namespace {

// Accepts two argument forms and brings both to one output path. RunMakeCommand scans the
// arguments first: a single stub-style one sends the whole command to RunStubStyleMake, which
// rebuilds a command line for CCmdLineParser, and otherwise ParseCommand and ChooseStub supply the
// stub and blobs for MakeInstallerFile. Each route packs its inputs into a local Context and
// passes it with a callback to WriteInstallerSafely, which decides where the bytes go and when
// they replace the output. The callback only sees a temporary path, never the final one.
const char kMakeUsage[] =
    "usage: setupkit make [--stub STUB | --arch i686|x64] [--init BLOB] [--packet BLOB]\n"
    "                     -o FILE [--quiet]\n"
    "       setupkit make [-in:STUB] -out:FILE [-.init:BLOB] [-.packet:BLOB]\n"
    "\n"
    "Writes FILE: the stub executable with one section appended per blob file (a package\n"
    "made by 'setupkit pack'), as the stub's make mode (-m) does, byte for byte.\n"
    "\n"
    "  --stub STUB        the stub to start from\n"
    "  --arch i686|x64    the installed stub of this architecture (default i686)\n"
    "  --init BLOB        the installer-side package, for the .init section\n"
    "  --packet BLOB      the product package, for the .packet section\n"
    "  -o, --out FILE     the installer to write\n"
    "  -q, --quiet        print nothing but errors\n"
    "\n"
    "The second form takes the stub's own options (names in any letter case, -m is\n"
    "accepted and ignored); without -in: it uses the installed i686 stub.\n"
    "Exit codes: 0 written, 1 failed, 2 usage error.\n";

// Written beside the output and renamed into place when complete, so that a failure or
// Ctrl-C leaves no partial installer and an existing one as it was.
int WriteInstallerSafely(const char* command, const std::string& out,
                         bool (*make)(const void* context, const char* path), const void* context) {
  platform::PathKind kind = platform::PathKind::kMissing;
  // A directory or other special path is refused before anything is created, as is a path that
  // cannot be examined. A missing output is fine, and an existing regular file will be replaced.
  if (!platform::ExaminePath(out.c_str(), kind) ||
      (kind != platform::PathKind::kMissing && kind != platform::PathKind::kFile)) {
    std::fprintf(stderr, "setupkit %s: the output must be a regular file or not exist: %s\n",
                 command, out.c_str());
    return kExitFailed;
  }
  std::string temporary;
  {
    // The inner scope ends the File's life before make runs, since make is given the path and not
    // this object. The created file stays on disk and holds the name.
    platform::File reserve;
    if (!platform::CreateTemporaryBeside(reserve, out.c_str(), temporary)) {
      std::fprintf(stderr, "setupkit %s: cannot create a new file beside %s: %s\n", command,
                   out.c_str(), platform::ErrorText(platform::GetLastErrorCode()).c_str());
      return kExitFailed;
    }
  }
  // Must stay in scope until the function returns, so that an interrupt during make or the rename
  // still finds the temporary file registered.
  const platform::RemoveOnInterrupt guard(temporary);
  if (!make(context, temporary.c_str())) {
    platform::RemoveFile(temporary.c_str());
    return kExitFailed;
  }
  if (!platform::MoveIntoPlace(temporary.c_str(), out.c_str())) {
    // The error code is read before RemoveFile below, because another system call could overwrite
    // it.
    std::fprintf(stderr, "setupkit %s: cannot rename %s to %s: %s\n", command, temporary.c_str(),
                 out.c_str(), platform::ErrorText(platform::GetLastErrorCode()).c_str());
    platform::RemoveFile(temporary.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

// The stub's option names that make mode reads.
bool IsStubStyleName(std::string name) {
  // Folds only ASCII letters, so the result does not depend on the locale. The caller's string is
  // untouched because name is a copy.
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name == "in" || name == "out" || name == "m") return true;
  for (const char* section : kPayloadSectionNames) {
    if (name == section) return true;
  }
  return false;
}

// "-in:PATH", "/out:PATH", "-m": an argument in the stub's own form.
bool IsStubStyleArgument(const char* arg) {
  // A second dash marks a GNU long option, so "--out" is left to ParseCommand.
  if ((arg[0] != '-' && arg[0] != '/') || arg[1] == '-') return false;
  // The first colon ends the name, so a drive letter in the value does no harm: "-in:C:\stub.exe"
  // gives the name "in".
  const char* colon = std::strchr(arg, ':');
  const std::string name = colon != nullptr ? std::string(arg + 1, colon) : std::string(arg + 1);
  // Apart from -m, a name counts only with a colon. "-o" and a bare "-out" therefore do not select
  // the stub's form.
  return (colon != nullptr || name == "m" || name == "M") && IsStubStyleName(name);
}

// Turns the arguments back into one command line for CCmdLineParser, quoting values
// with blanks, so that the options mean here what they mean to the stub.
bool JoinArguments(int argc, char** argv, std::string& line) {
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    // A bare word, such as the value in "--stub FILE", has no place in the stub's form and fails
    // the join. An embedded quote is refused because it would clash with the quotes added below.
    if ((arg[0] != '-' && arg[0] != '/') || std::strchr(arg, '"') != nullptr) return false;
    const char* colon = std::strchr(arg, ':');
    if (!line.empty()) line += ' ';
    // Only the value is quoted, after the colon: "-out:C:\My Apps\a.exe" becomes -out:"C:\My
    // Apps\a.exe".
    if (colon != nullptr && std::strchr(colon, ' ') != nullptr) {
      line.append(arg, colon + 1);
      line += '"';
      line += colon + 1;
      line += '"';
    } else {
      // Reached with a blank only when it lies before the colon or there is no colon; unquoted, it
      // would split the argument in two.
      if (std::strchr(arg, ' ') != nullptr) return false;
      line += arg;
    }
  }
  return true;
}

int RunStubStyleMake(int argc, char** argv) {
  std::string line;
  if (!JoinArguments(argc, argv, line)) {
    std::fprintf(stderr, "setupkit make: mixed or malformed options\n\n%s", kMakeUsage);
    return kExitUsage;
  }
  CCmdLineParser parser;
  parser.Parse(line.c_str());
  // Names are checked after parsing, because the join looks only at the shape of each argument.
  for (const auto& option : parser.Options()) {
    if (!IsStubStyleName(option.first)) {
      std::fprintf(stderr, "setupkit make: unknown option '%s'\n\n%s", option.first.c_str(),
                   kMakeUsage);
      return kExitUsage;
    }
  }
  const std::string* in = parser.FindOption("in");
  const std::string* out = parser.FindOption("out");
  // An empty "-in:" is a usage error and does not fall back to the installed stub; only leaving
  // the option out does that.
  if (out == nullptr || out->empty() || (in != nullptr && in->empty())) {
    std::fprintf(stderr, "setupkit make: -out:FILE is needed\n\n%s", kMakeUsage);
    return kExitUsage;
  }
  std::string stub;
  if (in != nullptr) {
    stub = *in;
  } else {
    stub = FindDefaultStub(StubArch::kI686);
    if (stub.empty()) {
      std::fprintf(stderr,
                   "setupkit make: no i686 stub installed beside the tool; name one "
                   "with -in:STUB\n");
      return kExitFailed;
    }
  }
  // The callback is a plain function pointer, so the lambda cannot capture and gets its inputs
  // through this struct. It points at locals, which is sound because WriteInstallerSafely calls
  // back before it returns.
  struct Context {
    const CCmdLineParser* parser;
    const char* stub;
  } context{&parser, stub.c_str()};
  return WriteInstallerSafely(
      "make", *out,
      [](const void* c, const char* path) {
        const auto* ctx = static_cast<const Context*>(c);
        return MakeInstaller(*ctx->parser, ctx->stub, path);
      },
      &context);
}

}  // namespace

int RunMakeCommand(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (IsStubStyleArgument(argv[i])) return RunStubStyleMake(argc, argv);
  }
  ParsedCommand parsed = ParseCommand(
      "make", argc, argv,
      {kStubOption, kArchOption, {"init", 0, true}, {"packet", 0, true}, {"out", 'o', true}},
      kMakeUsage);
  // A value of zero or more is a final exit code; a negative one means carry on. ChooseStub below
  // follows the same convention.
  if (parsed.exitCode >= 0) return parsed.exitCode;
  const Arguments& args = parsed.args;
  const std::string* out = args.Value("out");
  if (!args.Operands().empty() || out == nullptr || out->empty()) {
    std::fprintf(stderr, "setupkit make: %s\n\n%s",
                 args.Operands().empty() ? "-o FILE is needed" : "unexpected operand", kMakeUsage);
    return kExitUsage;
  }
  std::string stub;
  const int chosen = ChooseStub(args, "make", stub);
  if (chosen >= 0) return chosen;
  const std::string* init = args.Value("init");
  const std::string* packet = args.Value("packet");
  // The order is fixed, init first and packet second, and a null entry means that option was not
  // given.
  const char* blobs[2] = {init != nullptr ? init->c_str() : nullptr,
                          packet != nullptr ? packet->c_str() : nullptr};
  return MakeInstallerFile("make", blobs, stub, *out);
}

// Taking the array by reference makes the compiler reject anything but exactly two entries. The
// pointers are borrowed and must stay valid until the call returns.
int MakeInstallerFile(const char* command, const char* const (&blobs)[2], const std::string& stub,
                      const std::string& out) {
  struct Context {
    const char* const* blobs;
    const char* stub;
  } context{blobs, stub.c_str()};
  return WriteInstallerSafely(
      command, out,
      [](const void* c, const char* path) {
        const auto* ctx = static_cast<const Context*>(c);
        // The context holds only a pointer, which has lost the array's length, so a two-entry
        // array is rebuilt for MakeInstaller.
        const char* const paths[2] = {ctx->blobs[0], ctx->blobs[1]};
        return MakeInstaller(paths, ctx->stub, path);
      },
      &context);
}

}  // namespace setupkit
