// `setupkit make`: builds an installer from a stub and blob files on the build machine,
// with the options and the code of the stub's own make mode.
#include "tools/setupkit/MakeCommand.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cmdline/CmdLineParser.h"
#include "peimage/MakeInstaller.h"
#include "peimage/PayloadSections.h"
#include "platform/platform.h"
#include "platform/safe_files.h"

namespace setupkit {

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

void PrintMakeUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: setupkit make -in:STUB -out:FILE [-.init:BLOB] [-.packet:BLOB]\n"
               "\n"
               "Writes FILE: the stub executable STUB with one section appended per blob\n"
               "file, as the stub's make mode (-m) does. A value with blanks is one\n"
               "argument; option names match in any letter case.\n");
}

// Turns the arguments back into one command line for CCmdLineParser, quoting values
// with blanks, so that the options mean here what they mean to the stub.
bool JoinArguments(int argc, char** argv, std::string& line) {
  for (int i = 0; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-' || std::strchr(arg, '"') != nullptr) return false;
    const char* colon = std::strchr(arg, ':');
    if (!line.empty()) line += ' ';
    if (colon != nullptr && std::strchr(colon, ' ') != nullptr) {
      line.append(arg, colon + 1);
      line += '"';
      line += colon + 1;
      line += '"';
    } else {
      if (std::strchr(arg, ' ') != nullptr) return false;
      line += arg;
    }
  }
  return true;
}

bool KnownOption(const std::string& name) {
  if (name == "in" || name == "out") return true;
  for (const char* section : kPayloadSectionNames) {
    if (name == section) return true;
  }
  return false;
}

}  // namespace

int RunMakeCommand(int argc, char** argv) {
  if (argc == 1 && (std::strcmp(argv[0], "--help") == 0 || std::strcmp(argv[0], "-h") == 0)) {
    PrintMakeUsage(stdout);
    return kExitOk;
  }
  std::string line;
  if (!JoinArguments(argc, argv, line)) {
    PrintMakeUsage(stderr);
    return kExitUsage;
  }
  CCmdLineParser parser;
  parser.Parse(line.c_str());
  for (const auto& option : parser.Options()) {
    if (!KnownOption(option.first)) {
      std::fprintf(stderr, "setupkit make: unknown option '%s'\n", option.first.c_str());
      PrintMakeUsage(stderr);
      return kExitUsage;
    }
  }
  const std::string* in = parser.FindOption("in");
  const std::string* out = parser.FindOption("out");
  if (in == nullptr || out == nullptr || in->empty() || out->empty()) {
    PrintMakeUsage(stderr);
    return kExitUsage;
  }
  // Written beside the output and renamed into place when complete, so that a failure or
  // Ctrl-C leaves no partial installer and an existing one as it was.
  platform::PathKind kind = platform::PathKind::kMissing;
  if (!platform::ExaminePath(out->c_str(), kind) ||
      (kind != platform::PathKind::kMissing && kind != platform::PathKind::kFile)) {
    std::fprintf(stderr, "setupkit make: the output must be a regular file or not exist: %s\n",
                 out->c_str());
    return kExitFailed;
  }
  std::string temporary;
  {
    platform::File reserve;
    if (!platform::CreateTemporaryBeside(reserve, out->c_str(), temporary)) {
      std::fprintf(stderr, "setupkit make: cannot create a new file beside %s: %s\n", out->c_str(),
                   platform::ErrorText(platform::GetLastErrorCode()).c_str());
      return kExitFailed;
    }
  }
  const platform::RemoveOnInterrupt guard(temporary);
  if (!MakeInstaller(parser, in->c_str(), temporary.c_str())) {
    platform::RemoveFile(temporary.c_str());
    return kExitFailed;
  }
  if (!platform::MoveIntoPlace(temporary.c_str(), out->c_str())) {
    std::fprintf(stderr, "setupkit make: cannot rename %s to %s: %s\n", temporary.c_str(),
                 out->c_str(), platform::ErrorText(platform::GetLastErrorCode()).c_str());
    platform::RemoveFile(temporary.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace setupkit
