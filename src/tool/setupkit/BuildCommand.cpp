// setupkit build: the installer from two folders in one step. Both folders are read at
// the same time and compressed on one pool of encoders, then the installer is made with
// make's own code and, on request, inspected.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "packer/Packer.h"
#include "payload/Slots.h"
#include "platform/output_file.h"
#include "platform/platform.h"
#include "setupkit/Arguments.h"
#include "setupkit/Commands.h"
#include "setupkit/IdentityOptions.h"
#include "setupkit/MakeCommand.h"
#include "setupkit/PackCommand.h"
#include "setupkit/SignOptions.h"
#include "setupkit/StubChecks.h"
#include "setupkit/Stubs.h"
#include "setupkit/Ticker.h"

namespace setupkit {

namespace {

const char kBuildUsageHead[] =
    "usage: setupkit build --installer-side FOLDER --product FOLDER -o INSTALLER\n"
    "                      [--stub STUB | --arch i686|x64] [--best] [--jobs N]\n"
    "                      [IDENTITY OPTIONS] [SIGNING OPTIONS] [--inspect]\n"
    "                      [--base-length N] [--quiet]\n"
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
    "Exit codes: 0 written (and sound with --inspect), 1 failed, 2 usage error.\n\n";

const std::string kBuildUsageText =
    std::string(kBuildUsageHead) + kIdentityUsage + "\n" + kSignUsage;
// Points into kBuildUsageText, so it must stay below it: objects in one file are initialised in
// the order they are defined.
const char* const kBuildUsage = kBuildUsageText.c_str();

// One folder's reading, as handed to a thread. The folder and the source are borrowed from
// PrepareBoth's caller and must outlive the thread; the record and the result are the task's own,
// so that two tasks running at once write to nothing in common.
struct PrepareTask {
  const std::string* folder;
  packer::PackLevel level;
  packer::PackSource* source;
  platform::FailureRecord record;
  platform::Result result;
};

// A thread's entry: nothing escapes it.
std::uint32_t RunPrepare(void* argument) {
  auto* task = static_cast<PrepareTask*>(argument);
  // An exception becomes the task's result, so that PrepareBoth reports it like a folder that
  // could not be read, whichever thread it happened on. Running out of memory keeps an error code
  // of its own.
  try {
    task->result = packer::PrepareFolder(*task->folder, task->level, *task->source, task->record);
  } catch (const std::bad_alloc&) {
    task->result = platform::Result::Failure(platform::kErrorNotEnoughMemory, "reading the folder");
  } catch (...) {
    task->result =
        platform::Result::Failure(platform::kErrorInvalidData, "reading the folder failed");
  }
  return 0;
}

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// Gives 0 when the file cannot be opened or measured; the size goes into the summary alone, so
// that is no reason to fail a finished build.
std::uint64_t FileSize(const std::string& path) {
  platform::File file;
  std::uint64_t size = 0;
  if (!file.OpenForReadShared(path.c_str()) || !file.Size(size)) return 0;
  return size;
}

// A package written to a new file beside the installer, which goes again whatever
// happens; it counts what it holds for the summary.
class PackageFile : public packer::PackageSink {
 public:
  platform::Result Write(const std::uint8_t* data, std::size_t size,
                         platform::FailureRecord& record) override {
    // Counted before the write is known to have worked, so the count holds only if all writes
    // succeeded. MakeFromPackages also relies on it, as the length of the range it hands over.
    size_ += size;
    return file_.Write(data, size, record);
  }
  platform::OutputFile& file() { return file_; }
  std::uint64_t size() const { return size_; }

 private:
  platform::OutputFile file_;
  std::uint64_t size_ = 0;
};

// Reads both folders at once, on this thread and one more; false (reported) when either
// cannot be read.
bool PrepareBoth(const std::string& init, const std::string& product, packer::PackLevel level,
                 packer::PackSource (&sources)[2], bool quiet) {
  // Index 0 is the installer side and index 1 the product, here and in the arrays of sources,
  // packages, labels and slots further on; they must keep the same order.
  PrepareTask tasks[2] = {{&init, level, &sources[0], {}, {}},
                          {&product, level, &sources[1], {}, {}}};
  {
    // The inner block ends the ticker before an error is printed below.
    Ticker ticker("reading the folders", !quiet);
    platform::Thread other;
    // Without a second thread the product is read here first and the installer side after it:
    // slower, but with the same outcome.
    if (!other.Start(RunPrepare, &tasks[1])) RunPrepare(&tasks[1]);
    RunPrepare(&tasks[0]);
    // The other thread writes tasks[1] and sources[1] until it ends, so neither may be looked at
    // before this.
    other.Join();
  }
  // When both folders fail, the installer side's failure is the one reported.
  for (const PrepareTask& t : tasks) {
    if (!t.result) {
      std::fprintf(stderr, "setupkit build: %s\n", packer::FailureText(t.result, t.record).c_str());
      return false;
    }
  }
  return true;
}

// Compresses both packages into files beside the installer; false (reported) on failure.
bool CompressBoth(const packer::PackSource (&sources)[2], PackageFile (&packages)[2],
                  const std::string& out, const packer::PackOptions& options) {
  platform::FailureRecord record;
  // Starts as a success, and each step below runs only while it still is one, so the first failure
  // is kept with its record and skips the rest.
  platform::Result result;
  for (PackageFile& package : packages) {
    if (result) result = package.file().Create(out, record);
  }
  PackageFile* files[2] = {&packages[0], &packages[1]};
  packer::PackageSink* const sinks[2] = {files[0], files[1]};
  // sinks[i] receives the package of sources[i]. Passing `out` as the place to spool beside puts
  // the compressed chunks in a file next to the installer too, so that folder needs room for them
  // as well as for the packages.
  if (result) result = packer::CompressPackages(sources, 2, sinks, out, record, options);
  if (!result) {
    std::fprintf(stderr, "setupkit build: %s\n", packer::FailureText(result, record).c_str());
    return false;
  }
  // They stay open: the make step reads them through these handles, and they are removed
  // when they end.
  return true;
}

// Both folders as the stub will see them, before anything is compressed: names, paths
// under the budget, and the setup program on the installer side.
bool CheckBothForStub(const packer::PackSource (&sources)[2], std::size_t baseLength) {
  const char* labels[2] = {"installer side", "product"};
  const unsigned slots[2] = {payload::kInstallerSlot, payload::kProductSlot};
  for (int i = 0; i < 2; ++i) {
    std::string error;
    // The slot goes along with the source, so that the installer side and the product can be held
    // to different rules. The first side that fails ends the check, and its label opens the
    // message.
    if (!CheckPreparedSlot(sources[i], baseLength, slots[i], error)) {
      std::fprintf(stderr, "setupkit build: %s: %s\n", labels[i], error.c_str());
      return false;
    }
  }
  return true;
}

// The files a build reads: the stub and every file of both folders.
std::vector<std::string> InputsOf(const std::string& stub, const packer::PackSource (&sources)[2]) {
  std::vector<std::string> inputs = {stub};
  for (const packer::PackSource& source : sources) {
    for (const packer::PackEntry& entry : source.entries) {
      // Folders are left out, as they have no content that writing the installer could overwrite.
      if (entry.isFile) inputs.push_back(entry.sourcePath);
    }
  }
  return inputs;
}

int MakeFromPackages(PackageFile (&packages)[2], const std::string& stub, const std::string& out,
                     const branding::Identity& identity, std::size_t baseLength,
                     const Signer& signer) {
  // `files` and `payloads` describe the same two packages, one by temporary path and the other by
  // content, and must agree in order and section names.
  const std::vector<payload::PayloadFile> files = {
      {payload::kPayloadSlots[payload::kInstallerSlot].sectionName,
       packages[0].file().temporaryPath().c_str()},
      {payload::kPayloadSlots[payload::kProductSlot].sectionName,
       packages[1].file().temporaryPath().c_str()}};
  // Handed over as written, read a piece at a time while the installer is written.
  const platform::FileRangeSource bytes[2] = {
      platform::FileRangeSource(packages[0].file().file(), 0, packages[0].size()),
      platform::FileRangeSource(packages[1].file().file(), 0, packages[1].size())};
  // The ranges run from byte 0 to the counted size, so both packages must be completely written by
  // now, and their files must stay open until MakeInstallerFile returns.
  const std::vector<payload::Payload> payloads = {{files[0].sectionName, bytes[0]},
                                                  {files[1].sectionName, bytes[1]}};
  // Any code but success becomes kExitFailed: the command line was accepted long before this
  // point, so a usage error would mislead.
  return MakeInstallerFile("build", files, payloads, stub, out, &identity, baseLength, true,
                           &signer) == kExitOk
             ? kExitOk
             : kExitFailed;
}

void PrintSummary(const packer::PackSource (&sources)[2], const PackageFile (&packages)[2],
                  const std::string& out, const std::string& stub, packer::PackLevel level,
                  double seconds) {
  const char* labels[2] = {"installer side", "product"};
  for (int i = 0; i < 2; ++i) {
    // The percentage is what remains, not what was saved: 40 MiB packed into 10 MiB prints 25.0%.
    // An unpacked size of zero prints 0.0% instead of dividing by it. The package size comes from
    // PackageFile's own count, which still stands after the temporary files are discarded.
    const std::uint64_t unpacked = sources[i].header.unpackedTotal;
    std::printf("%-14s %" PRIu32 " files, %.1f MiB -> %.1f MiB (%.1f%%)\n", labels[i],
                sources[i].header.fileCount, MiB(unpacked), MiB(packages[i].size()),
                unpacked == 0 ? 0.0
                              : 100.0 * static_cast<double>(packages[i].size()) /
                                    static_cast<double>(unpacked));
  }
  std::printf("%s: %.1f MiB from stub %s, %s level, %.1f s\n", out.c_str(), MiB(FileSize(out)),
              stub.c_str(), level == packer::PackLevel::kBest ? "best" : "default", seconds);
}

}  // namespace

// Settles everything that the command line and the stub can decide before a folder is read, so
// that a mistake there costs no packing time. Then come reading, the checks on what was listed,
// compressing, making the installer and, on request, inspecting it. The order matters: the checks
// need the listed entries, and making the installer needs the finished packages.
int RunBuildCommand(int argc, char** argv) {
  std::vector<OptionRule> rules = {{"installer-side", 0, true},
                                   {"product", 0, true},
                                   {"out", 'o', true},
                                   kStubOption,
                                   kArchOption,
                                   kBestOption,
                                   kJobsOption,
                                   {"inspect", 0, false},
                                   kBaseLengthOption};
  rules.insert(rules.end(), kIdentityOptions.begin(), kIdentityOptions.end());
  rules.insert(rules.end(), kSignOptions.begin(), kSignOptions.end());
  ParsedCommand parsed = ParseCommand("build", argc, argv, rules, kBuildUsage);
  // A code of 0 or more ends the command, as after --help or a usage error; a negative one means
  // go on. The helpers below that return an int follow the same convention.
  if (parsed.exitCode >= 0) return parsed.exitCode;
  const Arguments& args = parsed.args;
  const std::string* init = args.Value("installer-side");
  const std::string* product = args.Value("product");
  const std::string* out = args.Value("out");
  // An option given with an empty value, such as "--product=", is treated as missing. Operands are
  // refused too, since both folders are named by options.
  if (!args.Operands().empty() || init == nullptr || product == nullptr || out == nullptr ||
      init->empty() || product->empty() || out->empty()) {
    std::fprintf(stderr, "setupkit build: %s\n\n%s",
                 args.Operands().empty() ? "--installer-side, --product and -o are needed"
                                         : "unexpected operand",
                 kBuildUsage);
    return kExitUsage;
  }
  packer::PackOptions options;
  if (!PackOptionsFrom(args, "build", options)) return kExitUsage;
  branding::Identity identity;
  const int identified = IdentityFromArguments(args, "build", *out, parsed.quiet, identity);
  if (identified >= 0) return identified;
  Signer signer;
  const int signing = SignerFromArguments(args, "build", parsed.quiet, signer);
  if (signing >= 0) return signing;
  std::size_t baseLength = kDefaultBaseLength;
  if (!BaseLengthFrom(args, "build", baseLength)) return kExitUsage;
  std::string stub;
  const int chosen = ChooseStub(args, "build", stub);
  if (chosen >= 0) return chosen;
  // Needs both the identity and the chosen stub, so it comes after them, but still before the long
  // work.
  const int fits = CheckIdentityOnStub("build", stub, *out, identity);
  if (fits >= 0) return fits;

  // The time covers reading, compressing and making, but neither the argument checks nor the
  // inspection. A steady clock keeps it right when the system's time is changed meanwhile.
  const auto started = std::chrono::steady_clock::now();
  packer::PackSource sources[2];
  if (!PrepareBoth(*init, *product, options.level, sources, parsed.quiet)) return kExitFailed;
  if (!CheckBothForStub(sources, baseLength)) return kExitFailed;
  // Possible only now that the folders are listed, and needed before CompressBoth creates its
  // first file beside the output.
  if (OutputIsAnInput("build", *out, InputsOf(stub, sources))) return kExitFailed;
  // Declared here rather than in CompressBoth because the make step reads the packages through
  // these same open files.
  PackageFile packages[2];
  ShowPackProgress(parsed.quiet, options);
  // The result is held back so that the progress display is cleared on failure as well as on
  // success.
  const bool packed = CompressBoth(sources, packages, *out, options);
  ClearPackProgress(options);
  if (!packed) return kExitFailed;
  if (MakeFromPackages(packages, stub, *out, identity, baseLength, signer) != kExitOk) {
    return kExitFailed;
  }
  // The installer is complete, so the packages have served their purpose; on the failing paths
  // above, their destructors see to them instead.
  for (PackageFile& package : packages) package.file().Discard();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!parsed.quiet) PrintSummary(sources, packages, *out, stub, options.level, seconds);
  if (args.Has("inspect")) {
    InspectOptions inspect;
    inspect.entries = false;
    inspect.quiet = parsed.quiet;
    inspect.baseLength = baseLength;
    // Standard output may be buffered, above all when redirected; flushing it keeps the summary
    // ahead of whatever the inspection reports, on standard error as well.
    std::fflush(stdout);
    // The inspection's code becomes the command's, so a build whose installer was written can
    // still end in failure here.
    return InspectInstaller(*out, inspect);
  }
  return kExitOk;
}

}  // namespace setupkit
