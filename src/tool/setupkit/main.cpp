// setupkit: the vendor's tool to pack folders, make installers, inspect and unpack them,
// natively on the build machine.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "setupkit/Commands.h"
#include "setupkit/Stubs.h"
#include "setupkit_version.h"

namespace {

void PrintUsage(std::FILE* out) {
  std::fprintf(out, "usage: setupkit COMMAND [ARGS...]\n\ncommands:\n");
  for (int i = 0; i < setupkit::CommandCount(); ++i) {
    const setupkit::Command& c = setupkit::CommandTable()[i];
    std::fprintf(out, "  %-16s %s\n", c.name, c.summary);
  }
  std::fprintf(out,
               "\n'setupkit COMMAND --help' describes a command; 'setupkit --version' names\n"
               "the tool's and the installed stubs' versions.\n"
               "Exit codes: 0 done, 1 failed (or not sound), 2 usage error.\n");
}

void PrintVersion() {
  std::printf("setupkit %s\n", SETUPKIT_VERSION_STRING);
  for (const setupkit::StubArch arch : {setupkit::StubArch::kI686, setupkit::StubArch::kX64}) {
    const std::string path = setupkit::FindDefaultStub(arch);
    const char* name = setupkit::ArchName(arch);
    if (path.empty()) {
      std::printf("stub %s: not installed\n", name);
      continue;
    }
    const std::string version = setupkit::StubVersion(path);
    std::printf("stub %s: %s (%s)\n", name, version.empty() ? "no version" : version.c_str(),
                path.c_str());
  }
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    PrintUsage(stderr);
    return 2;
  }
  const char* name = argv[1];
  if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0 ||
      std::strcmp(name, "help") == 0) {
    PrintUsage(stdout);
    return 0;
  }
  if (std::strcmp(name, "version") == 0 || std::strcmp(name, "--version") == 0) {
    PrintVersion();
    return 0;
  }
  for (int i = 0; i < setupkit::CommandCount(); ++i) {
    const setupkit::Command& c = setupkit::CommandTable()[i];
    if (c.run != nullptr && std::strcmp(c.name, name) == 0) return c.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "setupkit: unknown command '%s'\n", name);
  PrintUsage(stderr);
  return 2;
}

}  // namespace

// The tool's one boundary on the main thread: what a command did not handle ends it with a
// line and exit code 1, after the owners on the way out (outputs beside their final
// names among them) have cleaned up.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "setupkit: not enough memory\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "setupkit: failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "setupkit: failed\n");
  }
  return 1;
}
