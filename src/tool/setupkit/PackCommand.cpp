/*
 * Packs a folder into a package file and, as a second command, unpacks such a file with the stub's
 * engine. For packing, the arguments become packing options and a description of the target slot;
 * PackFolderToFile then gets both, along with a callback that puts the prepared entries through
 * the stub's checks. That callback borrows the description from the caller's stack, so it has to
 * last until packing returns. The option and progress helpers with external linkage work as a set:
 * fill the options, switch progress on, pack, then clear the line before printing anything else.
 */
#include "setupkit/PackCommand.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "package/PackageCheck.h"
#include "package/UnpackPackage.h"
#include "packer/Packer.h"
#include "payload/Slots.h"
#include "platform/byte_source.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "setupkit/Arguments.h"
#include "setupkit/StubChecks.h"
#include "setupkit/Ticker.h"

namespace setupkit {

namespace {

// Below this, packing takes about a second and needs no progress line.
constexpr std::uint64_t kProgressThreshold = 8u << 20;

static_assert(packer::kMaxNameLength == 1023, "the usage text names the limit");
// The limit of 7 matters beyond the text: PackOptionsFrom reads the number as a single digit,
// which works only while the highest value is below 10.
static_assert(packer::kMinBestChunk == 32u << 20 && packer::kAllBestLevers == 7,
              "the usage text names the chunk length and the levers");

const char kPackUsage[] =
    "usage: setupkit pack FOLDER -o PACKAGE [--best] [--jobs N] [--slot init|packet]\n"
    "                     [--base-length N] [--best-levers N] [--quiet]\n"
    "       setupkit pack FOLDER PACKAGE [...]\n"
    "\n"
    "Packs the folder's files and folders (not the folder itself) into a package.\n"
    "Names must be ASCII, at most 1023 characters long relative to the folder, and\n"
    "must not differ only in case; symbolic links are refused. Names the stub refuses\n"
    "(devices such as CON or CONIN$, a trailing dot or blank) and paths too long under\n"
    "the slot folder in a base folder of 66 characters (see 'setupkit inspect --help')\n"
    "are refused, naming the entry.\n"
    "\n"
    "  -o, --out PACKAGE  the package file to write\n"
    "  --best             smaller package, slower: names first, alike contents side\n"
    "                     by side, identical files stored once, chunks cut at file\n"
    "                     boundaries, each with a dictionary as large as itself (at\n"
    "                     most 16 MiB when there are five), its own literal bits and\n"
    "                     the strongest settings; a second layout grouped by\n"
    "                     extension is packed too and the smaller package kept.\n"
    "                     Below 160 MiB, fewer chunks: one per 32 MiB (one below\n"
    "                     64 MiB, which the stub decodes on one thread) with the\n"
    "                     same 80 MiB of dictionary among them (at most 64 MiB\n"
    "                     each); the chunks left over hold one zero byte each\n"
    "  --best-levers N    --best with only the first N of those steps (0 to 7: file\n"
    "                     cuts, grouping, identical files, literal bits, settings,\n"
    "                     second layout, fewer chunks), to measure what each gives\n"
    "  --jobs N           compress at most N chunks at once (default: one per\n"
    "                     processor); memory grows with N, the bytes written do not\n"
    "  --slot init|packet the slot the package is for (default: measured under the\n"
    "                     longer slot folder, install_data)\n"
    "  --base-length N    measure paths under a base folder of N characters (3 to 200)\n"
    "  -q, --quiet        no progress line\n"
    "Exit codes: 0 written, 1 failed, 2 usage error.\n";

const char kExtractUsage[] =
    "usage: setupkit extract-package PACKAGE -o FOLDER [--quiet]\n"
    "       setupkit extract-package PACKAGE FOLDER\n"
    "\n"
    "Runs the stub's unpacking engine on a package file, into FOLDER.\n"
    "Exit codes: 0 extracted, 1 failed, 2 usage error.\n";

// Small inputs return at once, and this also keeps a total of zero away from the division below.
void ShowProgress(void*, std::uint64_t done, std::uint64_t total) {
  if (total < kProgressThreshold) return;
  char line[64];
  // Multiplying before dividing keeps the fraction: 30 MiB of 120 MiB gives 25, where dividing
  // first would give 0. The text is at most 21 bytes even with a ten-digit number, so it fits the
  // buffer without a cap.
  const int n = std::snprintf(line, sizeof(line), "\rpacking: %3u%%",
                              static_cast<unsigned>(done * 100 / total));
  if (n > 0) platform::WriteStandardError(line, static_cast<std::size_t>(n));
}

// The two operands, or the first one and -o.
bool SourceAndTarget(const Arguments& args, std::string& source, std::string& target) {
  const std::vector<std::string>& operands = args.Operands();
  const std::string* out = args.Value("out");
  // The target has to be given exactly once. Two operands together with -o are refused, and so is
  // one operand without it.
  if (operands.size() == 2 && out == nullptr) {
    source = operands[0];
    target = operands[1];
  } else if (operands.size() == 1 && out != nullptr) {
    source = operands[0];
    target = *out;
  } else {
    return false;
  }
  return !source.empty() && !target.empty();
}

}  // namespace

// Changes only the fields whose options were given and leaves the rest as the caller had them.
// When it returns false, the message is already printed, so callers just return the usage exit
// code.
bool PackOptionsFrom(const Arguments& args, const char* command, packer::PackOptions& options) {
  if (args.Has("best")) options.level = packer::PackLevel::kBest;
  if (const std::string* levers = args.Value("best-levers")) {
    // Exactly one character from '0' to '7' passes, so "8", "07" and an empty value are all
    // refused.
    if (levers->size() != 1 || (*levers)[0] < '0' ||
        (*levers)[0] > static_cast<char>('0' + packer::kAllBestLevers)) {
      std::fprintf(stderr, "setupkit %s: --best-levers takes a number from 0 to %u\n", command,
                   packer::kAllBestLevers);
      return false;
    }
    // Giving a number of levers selects the best level by itself, without --best. "3" sets
    // bestLevers to 3, and "0" still means the best level, with none of its steps.
    options.level = packer::PackLevel::kBest;
    options.bestLevers = static_cast<unsigned>((*levers)[0] - '0');
  }
  if (const std::string* jobs = args.Value("jobs")) {
    if (!ParseJobs(*jobs, options.jobs)) {
      std::fprintf(stderr, "setupkit %s: --jobs takes a number from 1 to 64\n", command);
      return false;
    }
  }
  return true;
}

// The callback doubles as the record that a line may be on the screen: ClearPackProgress acts only
// if it was set here.
void ShowPackProgress(bool quiet, packer::PackOptions& options) {
  if (!quiet && platform::StandardErrorIsTerminal()) options.progress = ShowProgress;
}

void ClearPackProgress(const packer::PackOptions& options) {
  // Fourteen blanks cover the 13 columns of "packing: 100%", and with the two carriage returns
  // that makes the 16 bytes passed as the length. Text, blanks and length have to change together.
  if (options.progress != nullptr) platform::WriteStandardError("\r              \r", 16);
}

namespace {

// Where the package will go: the slot named by --slot, or whichever is longer.
struct PackTarget {
  std::size_t baseLength;
  // The length that SlotTargetLength gives for the base folder and the slot, against which the
  // entries' paths are measured.
  std::size_t targetLength;
  // The slot folder's name, borrowed from the slot table.
  const char* where;
};

bool TargetFrom(const Arguments& args, PackTarget& target) {
  if (!BaseLengthFrom(args, "pack", target.baseLength)) return false;
  target.targetLength = 0;
  const std::string* slot = args.Value("slot");
  // Runs only without --slot and keeps the slot with the longest target, because paths that fit
  // there also fit under a shorter one. On a tie the earlier slot stays.
  for (unsigned s = 0; slot == nullptr && s < payload::kPayloadSlotCount; ++s) {
    const std::size_t length = SlotTargetLength(target.baseLength, s);
    if (length <= target.targetLength) continue;
    target.targetLength = length;
    target.where = payload::kPayloadSlots[s].dataName;
  }
  if (slot == nullptr) return true;
  for (unsigned s = 0; s < payload::kPayloadSlotCount; ++s) {
    const char* section = payload::kPayloadSlots[s].sectionName;
    // Adding 1 skips the leading dot of the section name, so both ".init" and "init" are accepted.
    // Letter case has to match.
    if (*slot == section || *slot == section + 1) {
      target.targetLength = SlotTargetLength(target.baseLength, s);
      target.where = payload::kPayloadSlots[s].dataName;
      return true;
    }
  }
  std::fprintf(stderr, "setupkit pack: --slot takes init or packet\n");
  return false;
}

// The packer calls this with the entries it has prepared, and `context` is the PackTarget that
// RunPack set. A failure returned here is how a package the stub would refuse stops the packing.
platform::Result CheckForStub(void* context, const packer::PackSource& source,
                              platform::FailureRecord& record) {
  const auto* target = static_cast<const PackTarget*>(context);
  std::string error;
  if (CheckPreparedEntries(source, target->baseLength, target->targetLength, target->where,
                           error)) {
    return platform::Success();
  }
  // Here the path field carries the full text of the refusal, so that the message RunPack prints
  // can name the entry at fault.
  record.path = error;
  return platform::Result::Failure(packer::kErrorRefused, "a stub would refuse the package");
}

}  // namespace

int RunPack(int argc, char** argv) {
  ParsedCommand parsed = ParseCommand("pack", argc, argv,
                                      {{"out", 'o', true},
                                       kBestOption,
                                       kJobsOption,
                                       kBaseLengthOption,
                                       {"slot", 0, true},
                                       {"best-levers", 0, true}},
                                      kPackUsage);
  if (parsed.exitCode >= 0) return parsed.exitCode;
  std::string source;
  std::string target;
  if (!SourceAndTarget(parsed.args, source, target)) {
    std::fprintf(stderr, "setupkit pack: a folder and a package file are needed\n\n%s", kPackUsage);
    return kExitUsage;
  }
  packer::PackOptions options;
  if (!PackOptionsFrom(parsed.args, "pack", options)) return kExitUsage;
  // Starts zeroed and is filled by TargetFrom before its address goes into the options. It has to
  // stay in scope until PackFolderToFile returns, since the check reads it from there.
  PackTarget slot{};
  if (!TargetFrom(parsed.args, slot)) return kExitUsage;
  options.check = CheckForStub;
  options.checkContext = &slot;
  ShowPackProgress(parsed.quiet, options);
  platform::FailureRecord record;
  const platform::Result packed = packer::PackFolderToFile(source, target, record, options);
  // Done before the result is tested, so that an error message does not begin on top of the
  // progress text.
  ClearPackProgress(options);
  if (!packed) {
    std::fprintf(stderr, "setupkit pack: %s\n", packer::FailureText(packed, record).c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int RunExtractPackage(int argc, char** argv) {
  ParsedCommand parsed =
      ParseCommand("extract-package", argc, argv, {{"out", 'o', true}}, kExtractUsage);
  if (parsed.exitCode >= 0) return parsed.exitCode;
  std::string packagePath;
  std::string targetFolder;
  if (!SourceAndTarget(parsed.args, packagePath, targetFolder)) {
    std::fprintf(stderr, "setupkit extract-package: a package file and a folder are needed\n\n%s",
                 kExtractUsage);
    return kExitUsage;
  }
  platform::File file;
  std::uint64_t size = 0;
  if (!file.OpenForReadShared(packagePath.c_str()) || !file.Size(size)) {
    std::fprintf(stderr, "setupkit extract-package: cannot read %s: %s\n", packagePath.c_str(),
                 platform::ErrorText(platform::GetLastErrorCode()).c_str());
    return 1;
  }
  // Sizes up to 4294967295 bytes fit in 32 bits and pass; 4294967296, exactly 4 GiB, is the first
  // one refused.
  if (size > 0xFFFFFFFFull) {
    std::fprintf(stderr, "setupkit extract-package: %s is larger than 4 GiB\n",
                 packagePath.c_str());
    return 1;
  }
  // The engine reads the package from the file in bounded pieces, as the stub reads its
  // sections.
  const platform::FileRangeSource source(file, 0, size);
  std::string target(targetFolder);
  // The engine is given a folder with a separator at its end: "out" becomes "out\", and a name
  // that already ends in one is left as it is.
  if (!platform::EndsWithSeparator(target.c_str())) target += '\\';
  Ticker ticker(std::string("unpacking ") + argv[0]);
  const platform::Result unpacked = package::UnpackPackage(source, target.c_str());
  // Stopped before the result is looked at, so that the ticker and the error message do not write
  // at the same time.
  ticker.Stop();
  if (!unpacked) {
    const platform::ErrorCode code = unpacked.code();
    std::fprintf(stderr, "setupkit extract-package: unpacking failed with error %u: %s\n",
                 static_cast<unsigned>(code), platform::ErrorText(code).c_str());
    return 1;
  }
  return 0;
}

}  // namespace setupkit
