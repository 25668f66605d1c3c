// setupkit: the vendor's tool to pack folders, make installers, inspect and unpack them,
// natively on the build machine.
#include <cstdio>
#include <cstring>

#include "setupkit_version.h"
#include "tools/setupkit/Commands.h"

namespace {

// Lists the same table that main dispatches from, so a new row shows up here without further work.
void PrintUsage(std::FILE* out) {
  std::fprintf(out, "usage: setupkit COMMAND [ARGS...]\n\ncommands:\n");
  for (int i = 0; i < setupkit::CommandCount(); ++i) {
    const setupkit::Command& c = setupkit::CommandTable()[i];
    std::fprintf(out, "  %-10s %s\n", c.name, c.summary);
  }
  std::fprintf(out, "\n'setupkit COMMAND --help' describes a command.\n");
}

}  // namespace

int main(int argc, char** argv) {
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
    std::printf("setupkit %s\n", SETUPKIT_VERSION_STRING);
    return 0;
  }
  for (int i = 0; i < setupkit::CommandCount(); ++i) {
    const setupkit::Command& c = setupkit::CommandTable()[i];
    // A row without a run function is listed in the usage text but falls through to "unknown
    // command" here. The command sees only its own arguments: for "setupkit pack a b", argc is 4,
    // so it gets 2 and its argv[0] is "a".
    if (c.run != nullptr && std::strcmp(c.name, name) == 0) return c.run(argc - 2, argv + 2);
  }
  std::fprintf(stderr, "setupkit: unknown command '%s'\n", name);
  PrintUsage(stderr);
  return 2;
}
