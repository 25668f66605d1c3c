/*
 * Implements the two package commands: packing a folder into a package file, and running the
 * unpacking engine over such a file. Both take only the arguments behind the command's name and
 * return the process exit code: 0 for success or help, 2 for wrong usage, 1 for a failed run.
 * Packing hands the work to the package library and passes it a progress callback only when
 * standard error is a terminal. Extraction reads the whole package into memory before the engine
 * starts.
 */
#include "tools/setupkit/PackCommand.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/PackageCheck.h"
#include "package/Packer.h"
#include "package/UnpackPackage.h"
#include "platform/platform.h"
#include "tools/setupkit/Ticker.h"

namespace setupkit {

namespace {

// Below this, packing takes about a second and needs no progress line.
constexpr std::uint64_t kProgressThreshold = 8u << 20;

bool WantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Rewrites one terminal line: the leading carriage return and the missing newline make each call
// overwrite the last. The early return also keeps a total of 0 away from the division. With 4 MiB
// of 16 MiB done, 4 * 100 / 16 prints " 25%"; multiplying first keeps the integer division from
// giving 0.
void ShowProgress(void*, std::uint64_t done, std::uint64_t total) {
  if (total < kProgressThreshold) return;
  char line[64];
  const int n = std::snprintf(line, sizeof(line), "\rpacking: %3u%%",
                              static_cast<unsigned>(done * 100 / total));
  if (n > 0) platform::WriteStandardError(line, static_cast<std::size_t>(n));
}

}  // namespace

int RunPack(int argc, char** argv) {
  if (WantsHelp(argc, argv)) {
    std::printf(
        "usage: setupkit pack SOURCE-FOLDER PACKAGE-FILE\n\n"
        "Packs the folder's files and folders (not the folder itself) into a package.\n"
        "Names must be ASCII, at most %u characters long relative to the folder, and\n"
        "must not differ only in case; symbolic links are refused.\n",
        static_cast<unsigned>(package::kMaxNameLength));
    return 0;
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: setupkit pack SOURCE-FOLDER PACKAGE-FILE\n");
    return 2;
  }
  package::PackOptions options;
  const bool terminal = platform::StandardErrorIsTerminal();
  if (terminal) options.progress = ShowProgress;
  std::string error;
  const bool ok = package::PackFolderToFile(argv[0], argv[1], error, options);
  // Blanks the progress line before an error or the shell prompt follows. The 14 spaces cover the
  // 13 characters of "packing: 100%", and with both carriage returns that makes 16 bytes.
  if (terminal) platform::WriteStandardError("\r              \r", 16);
  if (!ok) {
    std::fprintf(stderr, "setupkit pack: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

int RunExtractPackage(int argc, char** argv) {
  const bool help = WantsHelp(argc, argv);
  if (help || argc != 2) {
    std::fprintf(help ? stdout : stderr,
                 "usage: setupkit extract-package PACKAGE-FILE TARGET-FOLDER\n");
    return help ? 0 : 2;
  }
  platform::File file;
  std::uint64_t size = 0;
  if (!file.OpenForReadShared(argv[0]) || !file.Size(size)) {
    std::fprintf(stderr, "setupkit extract-package: cannot read %s: %s\n", argv[0],
                 platform::ErrorText(platform::GetLastErrorCode()).c_str());
    return 1;
  }
  // Must come before the cast to 32 bits, which would turn a size of 0x100000010 into 0x10 and
  // pass off a fragment as the whole package.
  if (size > 0xFFFFFFFFull) {
    std::fprintf(stderr, "setupkit extract-package: %s is larger than 4 GiB\n", argv[0]);
    return 1;
  }
  const auto size32 = static_cast<std::uint32_t>(size);
  // The engine reads the package from memory, as it does from a section of the stub.
  platform::VirtualBlock bytes;
  std::uint32_t got = 0;
  // A short read counts as a failure too, so a file that shrinks after its size was taken never
  // reaches the engine.
  if (!bytes.Allocate(size32) || !file.Read(bytes.data(), size32, got) || got != size32) {
    std::fprintf(stderr, "setupkit extract-package: cannot read %s\n", argv[0]);
    return 1;
  }
  file.Close();
  std::string target(argv[1]);
  // The engine takes the target with its trailing separator: "out" becomes "out\", while "out/"
  // stays as it is.
  if (target.empty() || (target.back() != '\\' && target.back() != '/')) target += '\\';
  Ticker ticker(std::string("unpacking ") + argv[0]);
  const std::uint32_t unpacked = UnpackPackage(bytes.data(), size32, target.c_str());
  ticker.Stop();
  if (unpacked != 1) {
    const platform::ErrorCode code = platform::GetLastErrorCode();
    std::fprintf(stderr, "setupkit extract-package: unpacking failed with error %u: %s\n",
                 static_cast<unsigned>(code), platform::ErrorText(code).c_str());
    return 1;
  }
  return 0;
}

}  // namespace setupkit
