// setupkit inspect: what an installer carries and whether the stub would accept it. Every
// check of the image loader and of the package reader is run and reported, as text or as
// JSON; the exit code is 0 only when the image and both payload packages are sound.
// Packages are decoded chunk by chunk through a bounded window, whatever sizes they claim,
// and only the entry table and the names are kept.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "authenticode/Signature.h"
#include "branding/Identity.h"
#include "package/PackageFormat.h"
#include "packer/Packer.h"
#include "payload/Slots.h"
#include "peimage/ImageFile.h"
#include "peimage/ImageMessages.h"
#include "platform/platform.h"
#include "setupkit/Arguments.h"
#include "setupkit/Commands.h"
#include "setupkit/IdentityReport.h"
#include "setupkit/SignatureReport.h"
#include "setupkit/SlotVerdict.h"
#include "setupkit/StubChecks.h"
#include "slotreport/ReportJson.h"
#include "slotreport/SlotStream.h"

namespace setupkit {

namespace {

const char kInspectUsage[] =
    "usage: setupkit inspect INSTALLER [--no-entries] [--json] [--base-length N] [--quiet]\n"
    "\n"
    "Lists the installer's sections, its identity (version values, elevation, icon\n"
    "sizes, the languages of the stub's texts and the default one), its signature\n"
    "(signer, issuer, digest algorithm, times, and whether the file's Authenticode\n"
    "digest is still the signed one) and its payload slots\n"
    "(\".init\" -> install_data, \".packet\" -> cv3_data), each package's entries with\n"
    "their sizes and its compression ratio, and runs every check the stub makes before\n"
    "it extracts, with the stub's own reader code, the files' CRC-32 checksums\n"
    "included. Tells how many bytes extraction writes to disk (the files' sizes added\n"
    "up; files may share data) and warns when that is far beyond\n"
    "the package's unpacked size.\n"
    "\n"
    "Paths are measured under a base folder of 66 characters, install mode's own\n"
    "C:\\Users\\<20 characters>\\AppData\\Local\\Temp\\Temp_-2147483648\\, plus the slot\n"
    "folder; the installer side must hold ZuDarazov.exe at its top. A translation\n"
    "table that is cut short or whose texts the tool would refuse, and a default\n"
    "language without a table, make the installer not sound.\n"
    "\n"
    "  --no-entries   do not list the entries of the packages\n"
    "  --json         one JSON object on standard output: sound, fault, image (format,\n"
    "                 alignments, sections, identity (with languages and\n"
    "                 defaultLanguage), signature), slots (present, sound, fault,\n"
    "                 notChecked, checksums, checks, package sizes, chunks and disk\n"
    "                 bytes, entries)\n"
    "  --base-length N  measure paths under a base folder of N characters (3 to 200),\n"
    "                 its trailing backslash included\n"
    "  -q, --quiet    print nothing but the fault\n"
    "\n"
    "Memory: the installer is read, never held whole: its headers and its resource\n"
    "section (at most 16 MiB), plus for each package a decoding window of at most\n"
    "64 MiB (the chunk's dictionary) and its entry table, names and the state of its\n"
    "files' checks, at most 64 MiB together; whatever size a package claims, nothing\n"
    "larger is held. A package that needs more is reported as not checked (exit code 1).\n"
    "Exit codes: 0 when the image and both packages are sound, 1 otherwise (the first\n"
    "fault is named on standard error), 2 for a usage error.\n";
// The usage string cannot compute these numbers, so a limit changed in its own header would leave
// the text wrong. Here 16u << 20 is 16 MiB and 64u << 20 is 64 MiB; change the text together with
// the limits.
static_assert(branding::kMaxResourceSectionBytes == 16u << 20 &&
                  slotreport::kWindowLimit == 64u << 20 && slotreport::kKeptLimit == 64u << 20,
              "the usage names 16 and 64 MiB");
// A chunk whose dictionary is larger than the window is reported as not checked, with exit code 1.
// Raising the packer's dictionary past the window would therefore make inspect fail on packages
// this same tool writes.
static_assert(packer::kMaxFewerChunksDictionary <= slotreport::kWindowLimit,
              "inspect decodes every chunk that pack --best writes");

using slotreport::CheckResult;
using slotreport::EntryInfo;
using slotreport::FarBeyondUnpacked;
using slotreport::SectionName;
using slotreport::SlotReport;

// An empty whole yields 0.0 instead of a division by zero, which an empty package could otherwise
// cause. For example, 30 bytes packed from 120 gives 25.0.
double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The "checking .packet:  42%" line on a terminal's standard error, rubbed out when done.
class TerminalProgress final : public slotreport::Progress {
 public:
  // The leading carriage return sends the cursor back to column one, so each call overwrites the
  // line before it, and no newline is written. The number is padded to three places, which keeps
  // the line equally long from 0 to 100.
  void Show(const char* sectionName, unsigned percent) override {
    char line[128];
    const int n = std::snprintf(line, sizeof(line), "\rchecking %s: %3u%%", sectionName, percent);
    // snprintf returns the length the whole text would have had, not what fitted, and a negative
    // value on failure. The cap of 127 bytes keeps a long section name from making the write run
    // past the buffer.
    if (n > 0) {
      platform::WriteStandardError(line, std::min(static_cast<std::size_t>(n), sizeof(line) - 1));
    }
  }
  void Clear(const char* sectionName) override {
    // The shown line is 15 columns plus the name: "checking " is 9, ": " is 2, the number 3 and
    // the sign 1. The 24 blanks cover that with room to spare; lengthen them if the text in Show
    // grows.
    const std::string blank = "\r" + std::string(std::strlen(sectionName) + 24, ' ') + "\r";
    platform::WriteStandardError(blank.data(), blank.size());
  }
};

// Runs only after the image has been opened successfully, which is why its header check is printed
// as ok without a test. The closing result line is left to InspectInstaller, which alone knows the
// first fault of all the parts.
void PrintText(const peimage::ImageView& image, const platform::ByteSource& file,
               const std::string& installer, const std::vector<SlotReport>& slots,
               const authenticode::SignatureCheck& signature) {
  std::printf("installer: %s\n", installer.c_str());
  std::printf("  check: image: %s, %u sections, file alignment 0x%" PRIX32
              ", section alignment 0x%" PRIX32 ": ok\n",
              image.IsPe32Plus() ? "PE32+" : "PE32", image.NumberOfSections(),
              image.FileAlignment(), image.SectionAlignment());
  std::printf("  sections:\n    %-8s %10s %10s %10s %10s\n", "name", "raw offset", "raw size",
              "address", "size");
  for (unsigned i = 0; i < image.NumberOfSections(); ++i) {
    const pe::SectionHeader& s = image.Section(i);
    std::printf("    %-8s %#10" PRIx32 " %#10" PRIx32 " %#10" PRIx32 " %#10" PRIx32 "\n",
                SectionName(s).c_str(), s.PointerToRawData, s.SizeOfRawData, s.VirtualAddress,
                s.VirtualSize);
  }
  PrintIdentityText(image, file);
  PrintSignatureText(signature);
  for (const SlotReport& r : slots) {
    std::printf("  slot %s -> %s:\n", r.slot->sectionName, r.slot->dataName);
    // For a slot that is not there, the fault text is the whole story: there are no checks or
    // package figures to show.
    if (!r.present) {
      std::printf("    %s\n", r.fault.c_str());
      continue;
    }
    // A failed check prints its detail as the reason, with no "ok". A passed one prints its
    // detail, if it has one, before the "ok".
    for (const CheckResult& c : r.checks) {
      if (!c.ok) {
        std::printf("    check: %s: %s\n", c.name.c_str(), c.detail.c_str());
      } else if (c.detail.empty()) {
        std::printf("    check: %s: ok\n", c.name.c_str());
      } else {
        std::printf("    check: %s: %s: ok\n", c.name.c_str(), c.detail.c_str());
      }
    }
    if (!r.notChecked.empty()) std::printf("    not checked: %s\n", r.notChecked.c_str());
    // The figures below come from the package header and the entry table, so they are printed only
    // for a slot that came through without a fault.
    if (!r.fault.empty()) continue;
    const package::PackageHeader& h = r.layout.header;
    // The percentage is the packed size as a share of the unpacked one, so a smaller number means
    // better compression: 40 bytes that unpack to 160 show as 25.0%.
    std::printf("    package: %" PRIu32 " bytes, unpacks to %" PRIu32 " bytes (%.1f%%), %" PRIu32
                " entries, %" PRIu32 " files\n",
                r.blobSize, h.unpackedTotal, Percent(r.blobSize, h.unpackedTotal), h.entryCount,
                h.fileCount);
    std::printf("    extraction writes %" PRIu64 " bytes to disk\n", r.diskBytes);
    // Checksums can cover just some of the files, so both counts are shown, such as "CRC-32 of 3
    // of 5 files". With a count of zero there is nothing to verify, and the text says so instead
    // of claiming success.
    if (r.checkedFiles == 0) {
      std::printf("    checksums: none present: file contents are not verified\n");
    } else {
      std::printf("    checksums: present (CRC-32 of %" PRIu32 " of %" PRIu32 " files), %s\n",
                  r.checkedFiles, h.fileCount, r.contentVerified ? "verified" : "not verified");
    }
    // Files may point at the same unpacked bytes, so the sum of their sizes can exceed the
    // unpacked total. With 300 bytes written from 100 unpacked, the line says 3.0 times. This is a
    // warning only and does not change the exit code.
    if (FarBeyondUnpacked(r)) {
      std::printf(
          "    warning: the files share data: extraction writes %.1f times the unpacked "
          "size\n",
          static_cast<double>(r.diskBytes) / static_cast<double>(h.unpackedTotal));
    }
    if (r.entries.empty()) continue;
    std::printf("    entries:\n");
    for (const EntryInfo& e : r.entries) {
      // A folder has no size, so the word takes the size column; both formats are 12 wide to keep
      // the names aligned.
      if (e.isFile) {
        std::printf("      %12" PRIu32 "  %s\n", e.size, e.name.c_str());
      } else {
        std::printf("      %12s  %s\n", "folder", e.name.c_str());
      }
    }
  }
}

// What makes the image itself unsound beyond its headers: an identity that cannot be read
// (the system's readers would fail on it too) or whose translations the stub would
// misread (a table cut short, a text whose placeholders are not the English one's, a
// default language without a table), or a payload section given twice, as in an
// installer made from an installer, whose stub installs the first one's payload. Empty
// when sound.
std::string ImageFaultBeyondHeaders(const peimage::ImageView& image,
                                    const platform::ByteSource& file) {
  // Passed on to IdentityFault even when reading fails, because the fault text is made from the
  // result and this report together.
  branding::IdentityReport identity;
  const platform::Result read = branding::ReadIdentity(image, file, identity);
  if (!read) return "identity: not readable: " + branding::IdentityFault(read, identity);
  // Sections are counted by their displayed name, once for each slot. A count of 0 or 1 passes
  // here, since a missing section is a matter for the slot's own inspection; a count of 2 or more
  // is a fault, and the first such slot in table order is named.
  for (const payload::PayloadSlot& slot : payload::kPayloadSlots) {
    unsigned count = 0;
    for (unsigned i = 0; i < image.NumberOfSections(); ++i) {
      if (SectionName(image.Section(i)) == slot.sectionName) ++count;
    }
    if (count > 1) {
      return std::string("the section ") + slot.sectionName + " is there " + std::to_string(count) +
             " times (made from an installer): the stub reads the first";
    }
  }
  return std::string();
}

}  // namespace

// Runs the image, slot and signature checks in that order and keeps the first fault as the one
// named on standard error. Later checks still run after a fault, because the report has to show
// them all. The order decides which fault the user sees, so moving a check changes the message.
int InspectInstaller(const std::string& installer, const InspectOptions& options) {
  // Read through ordinary reads, never mapped: a mapped file that someone shrinks
  // meanwhile would end the tool with SIGBUS, and inspect is given files of any origin.
  // Only the headers are read here, the packages as they are checked.
  peimage::ImageFile file;
  const platform::Result loaded = file.Open(installer.c_str());
  // Taken before the result is tested but used only once the open has succeeded. The file has to
  // stay open to the end of the function, as the identity, slot and signature checks read through
  // its source.
  const peimage::ImageView& image = file.View();
  if (!loaded) {
    std::string fault = std::string("not a sound image: ") + peimage::ImageMessage(loaded);
    // A failed open need not have a header fault behind it; the fault's name is added in brackets
    // only when there is one.
    if (file.Fault() != peimage::ImageFault::kNone) {
      fault += std::string(" (") + peimage::ImageFaultName(file.Fault()) + ")";
    }
    // A caller that asked for JSON gets one object even when the image cannot be read, with a null
    // image, no identity, no slots and the fault. In text mode there is only the line on standard
    // error.
    if (options.json && !options.quiet) {
      const std::string json = slotreport::ReportJson(nullptr, std::string(), installer, {}, fault);
      std::fputs(json.c_str(), stdout);
    }
    std::fprintf(stderr, "setupkit inspect: %s: %s\n", installer.c_str(), fault.c_str());
    return kExitFailed;
  }
  TerminalProgress terminal;
  // Null turns progress off. It is shown only on a terminal, so that a redirected standard error
  // is not filled with carriage returns and half lines.
  slotreport::Progress* progress =
      !options.quiet && platform::StandardErrorIsTerminal() ? &terminal : nullptr;
  std::vector<SlotReport> slots;
  std::string firstFault = ImageFaultBeyondHeaders(image, file.Source());
  for (unsigned slot = 0; slot < payload::kPayloadSlotCount; ++slot) {
    slots.push_back(
        InspectSlot(image, file.Source(), slot, options.baseLength, options.entries, progress));
    // The reference is taken anew in each round, because the next push_back may move the reports
    // to other memory.
    const SlotReport& r = slots.back();
    if (firstFault.empty() && !r.fault.empty()) {
      firstFault = "slot " + std::string(r.slot->sectionName) + ": " + r.fault;
    }
  }
  // A signature that does not sign these bytes is a fault; one the tool cannot compute
  // (another digest) is only reported.
  const authenticode::SignatureCheck signature = authenticode::CheckSignature(image, file.Source());
  // Tested last, so a signature fault is named only when image and slots are sound. Verdicts other
  // than kNotSound leave the exit code alone.
  if (firstFault.empty() && signature.verdict == authenticode::SignatureVerdict::kNotSound) {
    firstFault = "signature: not sound: " + signature.fault;
  }
  if (!options.quiet) {
    if (options.json) {
      const std::string json =
          slotreport::ReportJson(&image, IdentityJson(image, file.Source()), installer, slots,
                                 firstFault, SignatureJson(signature));
      std::fputs(json.c_str(), stdout);
    } else {
      PrintText(image, file.Source(), installer, slots, signature);
      // An unsound installer gets no result line here; its fault follows on standard error. JSON
      // needs neither, as the object holds the fault itself.
      if (firstFault.empty()) std::printf("result: sound\n");
    }
  }
  // Standard output may be buffered, so it is flushed before the fault is written; when both go to
  // one place, the report then comes first.
  std::fflush(stdout);
  if (!firstFault.empty()) {
    std::fprintf(stderr, "setupkit inspect: %s: %s\n", installer.c_str(), firstFault.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int RunInspectCommand(int argc, char** argv) {
  ParsedCommand parsed = ParseCommand(
      "inspect", argc, argv, {{"no-entries", 0, false}, {"json", 0, false}, kBaseLengthOption},
      kInspectUsage);
  // A value of 0 or more means that parsing has already settled the run and gives its exit code; a
  // negative value means carry on.
  if (parsed.exitCode >= 0) return parsed.exitCode;
  const Arguments& args = parsed.args;
  if (args.Operands().size() != 1 || args.Operands()[0].empty()) {
    std::fprintf(
        stderr, "setupkit inspect: %s\n\n%s",
        args.Operands().empty() ? "an installer is needed" : "more than one installer given",
        kInspectUsage);
    return kExitUsage;
  }
  InspectOptions options;
  // The option is a negative one while the field is positive, hence the reversal: entries are
  // listed unless --no-entries is given.
  options.entries = !args.Has("no-entries");
  options.json = args.Has("json");
  options.quiet = parsed.quiet;
  if (!BaseLengthFrom(args, "inspect", options.baseLength)) return kExitUsage;
  return InspectInstaller(args.Operands()[0], options);
}

}  // namespace setupkit
