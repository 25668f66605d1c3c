// setupkit build: the installer from two folders in one step. Both folders are read at
// the same time and compressed on one pool of encoders, then the installer is made with
// make's own code and, on request, inspected.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "package/Packer.h"
#include "payload/Slots.h"
#include "platform/platform.h"
#include "platform/safe_files.h"
#include "setupkit/Arguments.h"
#include "setupkit/Commands.h"
#include "setupkit/MakeCommand.h"
#include "setupkit/PackCommand.h"
#include "setupkit/StubChecks.h"
#include "setupkit/Stubs.h"
#include "setupkit/Ticker.h"

namespace setupkit {

namespace {

const char kBuildUsage[] =
    "usage: setupkit build --installer-side FOLDER --product FOLDER -o INSTALLER\n"
    "                      [--stub STUB | --arch i686|x64] [--best] [--jobs N]\n"
    "                      [--inspect] [--base-length N] [--quiet]\n"
    "\n"
    "Packs both folders at the same time (the installer side for the .init section, the\n"
    "product for .packet), makes the installer from the stub and prints sizes, ratios\n"
    "and the time taken. Refuses, before packing, an installer side without\n"
    "ZuDarazov.exe at its top and any name or path the stub would refuse (paths measured\n"
    "under a base folder of 66 characters, see 'setupkit inspect --help').\n"
    "\n"
    "  --installer-side FOLDER  the setup program ZuDarazov.exe, module_config.ini, ...\n"
    "  --product FOLDER         the product's files\n"
    "  -o, --out INSTALLER      the installer to write\n"
    "  --stub STUB              the stub to start from\n"
    "  --arch i686|x64          the installed stub of this architecture (default i686)\n"
    "  --best                   smaller packages, slower (see 'setupkit pack --help')\n"
    "  --jobs N                 compress at most N chunks at once (default: one per\n"
    "                           processor)\n"
    "  --inspect                check the installer as 'setupkit inspect' does\n"
    "  --base-length N          measure paths under a base folder of N characters\n"
    "                           (3 to 200)\n"
    "  -q, --quiet              print nothing but errors\n"
    "Exit codes: 0 written (and sound with --inspect), 1 failed, 2 usage error.\n";

struct PrepareTask {
  const std::string* folder;
  package::PackLevel level;
  package::PackSource* source;
  std::string error;
  bool ok;
};

std::uint32_t RunPrepare(void* argument) {
  auto* task = static_cast<PrepareTask*>(argument);
  try {
    task->ok = package::PrepareFolder(*task->folder, task->level, *task->source, task->error);
  } catch (...) {
    task->error = "reading the folder failed";
    task->ok = false;
  }
  return 0;
}

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// A new file beside `out` (never an existing item followed or overwritten) holding `bytes`.
bool WriteTemporaryBeside(const std::string& out, const std::vector<std::uint8_t>& bytes,
                          std::string& created) {
  platform::File file;
  if (!platform::CreateTemporaryBeside(file, out.c_str(), created)) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto piece =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    std::uint32_t written = 0;
    if (!file.Write(bytes.data() + done, piece, written) || written == 0) return false;
    done += written;
  }
  return true;
}

std::uint64_t FileSize(const std::string& path) {
  platform::File file;
  std::uint64_t size = 0;
  if (!file.OpenForReadShared(path.c_str()) || !file.Size(size)) return 0;
  return size;
}

// The packages go to the make step as files beside the installer, removed afterwards, on
// failure too, and on an interrupt.
struct TemporaryFiles {
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<platform::RemoveOnInterrupt>> guards;
  void Add(const std::string& path) {
    paths.push_back(path);
    guards.emplace_back(new platform::RemoveOnInterrupt(path));
  }
  ~TemporaryFiles() {
    guards.clear();
    for (const std::string& p : paths) platform::RemoveFile(p.c_str());
  }
};

// Reads both folders at once, on this thread and one more; false (reported) when either
// cannot be read.
bool PrepareBoth(const std::string& init, const std::string& product, package::PackLevel level,
                 package::PackSource (&sources)[2], bool quiet) {
  PrepareTask tasks[2] = {{&init, level, &sources[0], {}, false},
                          {&product, level, &sources[1], {}, false}};
  {
    Ticker ticker("reading the folders", !quiet);
    platform::Thread other;
    if (!other.Start(RunPrepare, &tasks[1])) RunPrepare(&tasks[1]);
    RunPrepare(&tasks[0]);
    other.Join();
  }
  for (const PrepareTask& t : tasks) {
    if (!t.ok) {
      std::fprintf(stderr, "setupkit build: %s\n", t.error.c_str());
      return false;
    }
  }
  return true;
}

// Writes the packages beside the installer and makes it from them; the package files go
// again whatever happens.
int MakeFromPackages(const std::vector<std::uint8_t> (&packages)[2], const std::string& stub,
                     const std::string& out, std::size_t baseLength) {
  TemporaryFiles temporary;
  for (int i = 0; i < 2; ++i) {
    std::string path;
    const bool written = WriteTemporaryBeside(out, packages[i], path);
    if (!path.empty()) temporary.Add(path);
    if (!written) {
      std::fprintf(stderr, "setupkit build: cannot write a package beside %s: %s\n", out.c_str(),
                   platform::ErrorText(platform::GetLastErrorCode()).c_str());
      return kExitFailed;
    }
  }
  const std::vector<payload::PayloadFile> files = {
      {payload::kPayloadSlots[payload::kInstallerSlot].sectionName, temporary.paths[0].c_str()},
      {payload::kPayloadSlots[payload::kProductSlot].sectionName, temporary.paths[1].c_str()}};
  return MakeInstallerFile("build", files, stub, out, baseLength, true) == kExitOk ? kExitOk
                                                                                   : kExitFailed;
}

// Both folders as the stub will see them, before anything is compressed: names, paths
// under the budget, and the setup program on the installer side.
bool CheckBothForStub(const package::PackSource (&sources)[2], std::size_t baseLength) {
  const char* labels[2] = {"installer side", "product"};
  const unsigned slots[2] = {payload::kInstallerSlot, payload::kProductSlot};
  for (int i = 0; i < 2; ++i) {
    std::string error;
    const platform::ByteView stream(sources[i].stream.data(), sources[i].stream.size());
    if (!CheckPreparedSlot(sources[i].header, stream, baseLength, slots[i], error)) {
      std::fprintf(stderr, "setupkit build: %s: %s\n", labels[i], error.c_str());
      return false;
    }
  }
  return true;
}

void PrintSummary(const package::PackSource (&sources)[2], const std::uint64_t (&unpacked)[2],
                  const std::vector<std::uint8_t> (&packages)[2], const std::string& out,
                  const std::string& stub, package::PackLevel level, double seconds) {
  const char* labels[2] = {"installer side", "product"};
  for (int i = 0; i < 2; ++i) {
    std::printf("%-14s %" PRIu32 " files, %.1f MiB -> %.1f MiB (%.1f%%)\n", labels[i],
                sources[i].header.fileCount, MiB(unpacked[i]), MiB(packages[i].size()),
                unpacked[i] == 0 ? 0.0
                                 : 100.0 * static_cast<double>(packages[i].size()) /
                                       static_cast<double>(unpacked[i]));
  }
  std::printf("%s: %.1f MiB from stub %s, %s level, %.1f s\n", out.c_str(), MiB(FileSize(out)),
              stub.c_str(), level == package::PackLevel::kBest ? "best" : "default", seconds);
}

}  // namespace

int RunBuildCommand(int argc, char** argv) {
  ParsedCommand parsed = ParseCommand("build", argc, argv,
                                      {{"installer-side", 0, true},
                                       {"product", 0, true},
                                       {"out", 'o', true},
                                       kStubOption,
                                       kArchOption,
                                       kBestOption,
                                       kJobsOption,
                                       {"inspect", 0, false},
                                       kBaseLengthOption},
                                      kBuildUsage);
  if (parsed.exitCode >= 0) return parsed.exitCode;
  const Arguments& args = parsed.args;
  const std::string* init = args.Value("installer-side");
  const std::string* product = args.Value("product");
  const std::string* out = args.Value("out");
  if (!args.Operands().empty() || init == nullptr || product == nullptr || out == nullptr ||
      init->empty() || product->empty() || out->empty()) {
    std::fprintf(stderr, "setupkit build: %s\n\n%s",
                 args.Operands().empty() ? "--installer-side, --product and -o are needed"
                                         : "unexpected operand",
                 kBuildUsage);
    return kExitUsage;
  }
  package::PackOptions options;
  if (!PackOptionsFrom(args, "build", options)) return kExitUsage;
  std::size_t baseLength = kDefaultBaseLength;
  if (!BaseLengthFrom(args, "build", baseLength)) return kExitUsage;
  std::string stub;
  const int chosen = ChooseStub(args, "build", stub);
  if (chosen >= 0) return chosen;

  const auto started = std::chrono::steady_clock::now();
  package::PackSource sources[2];
  if (!PrepareBoth(*init, *product, options.level, sources, parsed.quiet)) return kExitFailed;
  if (!CheckBothForStub(sources, baseLength)) return kExitFailed;
  std::vector<std::uint8_t> packages[2];
  ShowPackProgress(parsed.quiet, options);
  std::string error;
  const bool packed = package::CompressPackages(sources, 2, packages, error, options);
  ClearPackProgress(options);
  if (!packed) {
    std::fprintf(stderr, "setupkit build: %s\n", error.c_str());
    return kExitFailed;
  }
  std::uint64_t unpacked[2];
  for (int i = 0; i < 2; ++i) {
    unpacked[i] = sources[i].stream.size();
    sources[i].stream = std::vector<std::uint8_t>();
  }
  if (MakeFromPackages(packages, stub, *out, baseLength) != kExitOk) return kExitFailed;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!parsed.quiet) PrintSummary(sources, unpacked, packages, *out, stub, options.level, seconds);
  if (args.Has("inspect")) {
    InspectOptions inspect;
    inspect.entries = false;
    inspect.quiet = parsed.quiet;
    inspect.baseLength = baseLength;
    std::fflush(stdout);
    return InspectInstaller(*out, inspect);
  }
  return kExitOk;
}

}  // namespace setupkit
