// setupkit inspect: what an installer carries and whether the stub would accept it. Every
// check of the image loader and of the package reader is run and reported, as text or as
// JSON; the exit code is 0 only when the image and both payload packages are sound.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/Dispatch.h"
#include "app/PayloadSlots.h"
#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "peimage/PeImage.h"
#include "tools/setupkit/Arguments.h"
#include "tools/setupkit/Commands.h"

namespace setupkit {

namespace {

const char kInspectUsage[] =
    "usage: setupkit inspect INSTALLER [--no-entries] [--json] [--quiet]\n"
    "\n"
    "Lists the installer's sections and its payload slots (\".init\" -> install_data,\n"
    "\".packet\" -> cv3_data), each package's entries with their sizes and its\n"
    "compression ratio, and runs every check the stub makes before it extracts.\n"
    "\n"
    "  --no-entries   do not list the entries of the packages\n"
    "  --json         one JSON object on standard output: sound, fault, image (format,\n"
    "                 alignments, sections), slots (present, sound, fault, checks,\n"
    "                 package sizes and chunks, entries)\n"
    "  -q, --quiet    print nothing but the fault\n"
    "Exit codes: 0 when the image and both packages are sound, 1 otherwise (the first\n"
    "fault is named on standard error), 2 for a usage error.\n";

struct CheckResult {
  std::string name;
  std::string detail;  // what it found, or the fault
  bool ok;
};

struct EntryInfo {
  std::string name;
  bool isFile;
  std::uint32_t size;
};

struct SlotReport {
  const PayloadSlot* slot = nullptr;
  bool present = false;
  std::uint32_t blobSize = 0;
  package::PackageLayout layout{};
  std::vector<CheckResult> checks;
  std::vector<EntryInfo> entries;
  std::string fault;  // empty when the slot's package is sound
};

std::string SectionName(const SectionHeader& header) {
  char name[9] = {};
  std::memcpy(name, header.Name, 8);
  return name;
}

double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Runs the reader's checks on one package the way the engine does, keeping the decoded
// stream for the listing. Stops at the first fault, which is the last check recorded.
void CheckAndDecode(const std::uint8_t* blob, std::uint32_t size, SlotReport& report,
                    bool listEntries) {
  using package::PackageFault;
  package::PackageLayout& layout = report.layout;
  auto record = [&report](const std::string& name, PackageFault fault, std::string detail) {
    const bool ok = fault == PackageFault::kNone;
    report.checks.push_back(CheckResult{name, ok ? detail : package::PackageFaultName(fault), ok});
    if (!ok) report.fault = name + ": " + package::PackageFaultName(fault);
    return ok;
  };
  PackageFault fault = package::CheckPackagePrefix(blob, size, layout);
  if (!record("header and chunk table", fault, "")) return;
  std::vector<std::uint8_t> stream(layout.header.unpackedTotal, 0);
  for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
    const package::ChunkRecord& chunk = layout.chunks[k];
    std::size_t produced = 0;
    const int result = package::DecodeChunk(
        blob + chunk.packedOffset, chunk.packedSize, chunk.props, chunk.propsSize,
        stream.data() + layout.chunkStart[k], chunk.unpackedSize, produced);
    fault = package::CheckDecodedChunk(result, produced, chunk.unpackedSize);
    if (!record("chunk " + std::to_string(k), fault,
                std::to_string(chunk.packedSize) + " -> " + std::to_string(chunk.unpackedSize) +
                    " bytes")) {
      return;
    }
  }
  std::uint32_t longest = 0;
  fault =
      package::CheckEntryTable(stream.data(), layout.header.unpackedTotal, layout.header, longest);
  if (!record("entry table", fault,
              std::to_string(layout.header.entryCount) + " entries, " +
                  std::to_string(layout.header.fileCount) + " files")) {
    return;
  }
  if (!listEntries) return;
  for (std::uint32_t i = 0; i < layout.header.entryCount; ++i) {
    const package::EntryRecord e = package::ReadEntry(stream.data() + i * package::kEntrySize);
    const char* name = reinterpret_cast<const char*>(stream.data() + e.nameOffset);
    report.entries.push_back(EntryInfo{name, e.isFile != 0, e.isFile != 0 ? e.size : 0});
  }
}

SlotReport InspectSlot(const PeImage& image, unsigned slotIndex, bool listEntries) {
  SlotReport report;
  report.slot = &kPayloadSlots[slotIndex];
  const std::uint8_t* blob = nullptr;
  if (!FindSlotPackage(image, slotIndex, blob, report.blobSize)) {
    const bool named = image.FindSection(report.slot->sectionName) >= 0;
    report.fault = named ? "section holds no usable package (size word 0 or "
                           "larger than the section)"
                         : "no such section";
    return report;
  }
  report.present = true;
  CheckAndDecode(blob, report.blobSize, report, listEntries);
  return report;
}

void PrintText(const PeImage& image, const std::string& installer,
               const std::vector<SlotReport>& slots) {
  std::printf("installer: %s\n", installer.c_str());
  std::printf("  check: image: %s, %u sections, file alignment 0x%" PRIX32
              ", section alignment 0x%" PRIX32 ": ok\n",
              image.IsPe32Plus() ? "PE32+" : "PE32", image.NumberOfSections(),
              image.FileAlignment(), image.SectionAlignment());
  std::printf("  sections:\n    %-8s %10s %10s %10s %10s\n", "name", "raw offset", "raw size",
              "address", "size");
  for (unsigned i = 0; i < image.NumberOfSections(); ++i) {
    const SectionHeader& s = image.Section(i);
    std::printf("    %-8s %#10" PRIx32 " %#10" PRIx32 " %#10" PRIx32 " %#10" PRIx32 "\n",
                SectionName(s).c_str(), s.PointerToRawData, s.SizeOfRawData, s.VirtualAddress,
                s.VirtualSize);
  }
  for (const SlotReport& r : slots) {
    std::printf("  slot %s -> %s:\n", r.slot->sectionName, r.slot->dataName);
    if (!r.present) {
      std::printf("    %s\n", r.fault.c_str());
      continue;
    }
    for (const CheckResult& c : r.checks) {
      if (!c.ok) {
        std::printf("    check: %s: %s\n", c.name.c_str(), c.detail.c_str());
      } else if (c.detail.empty()) {
        std::printf("    check: %s: ok\n", c.name.c_str());
      } else {
        std::printf("    check: %s: %s: ok\n", c.name.c_str(), c.detail.c_str());
      }
    }
    if (!r.fault.empty()) continue;
    const package::PackageHeader& h = r.layout.header;
    std::printf("    package: %" PRIu32 " bytes, unpacks to %" PRIu32 " bytes (%.1f%%), %" PRIu32
                " entries, %" PRIu32 " files\n",
                r.blobSize, h.unpackedTotal, Percent(r.blobSize, h.unpackedTotal), h.entryCount,
                h.fileCount);
    if (r.entries.empty()) continue;
    std::printf("    entries:\n");
    for (const EntryInfo& e : r.entries) {
      if (e.isFile) {
        std::printf("      %12" PRIu32 "  %s\n", e.size, e.name.c_str());
      } else {
        std::printf("      %12s  %s\n", "folder", e.name.c_str());
      }
    }
  }
}

// A JSON string: names come from untrusted packages, so every byte outside printable
// ASCII is escaped (bytes above 0x7F as the code point of the same number).
std::string Json(const std::string& text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string JsonOrNull(const std::string& text) { return text.empty() ? "null" : Json(text); }

void PrintJson(const PeImage* image, const std::string& installer,
               const std::vector<SlotReport>& slots, const std::string& fault) {
  std::printf("{\"installer\": %s, \"sound\": %s, \"fault\": %s,\n", Json(installer).c_str(),
              fault.empty() ? "true" : "false", JsonOrNull(fault).c_str());
  if (image == nullptr) {
    std::printf(" \"image\": null, \"slots\": []}\n");
    return;
  }
  std::printf(" \"image\": {\"format\": \"%s\", \"fileAlignment\": %" PRIu32
              ", \"sectionAlignment\": %" PRIu32 ", \"sections\": [",
              image->IsPe32Plus() ? "PE32+" : "PE32", image->FileAlignment(),
              image->SectionAlignment());
  for (unsigned i = 0; i < image->NumberOfSections(); ++i) {
    const SectionHeader& s = image->Section(i);
    std::printf("%s\n   {\"name\": %s, \"rawOffset\": %" PRIu32 ", \"rawSize\": %" PRIu32
                ", \"address\": %" PRIu32 ", \"size\": %" PRIu32 "}",
                i == 0 ? "" : ",", Json(SectionName(s)).c_str(), s.PointerToRawData,
                s.SizeOfRawData, s.VirtualAddress, s.VirtualSize);
  }
  std::printf("]},\n \"slots\": [");
  for (std::size_t n = 0; n < slots.size(); ++n) {
    const SlotReport& r = slots[n];
    std::printf(
        "%s\n  {\"section\": %s, \"folder\": %s, \"present\": %s, \"sound\": %s, "
        "\"fault\": %s,\n   \"checks\": [",
        n == 0 ? "" : ",", Json(r.slot->sectionName).c_str(), Json(r.slot->dataName).c_str(),
        r.present ? "true" : "false", r.fault.empty() ? "true" : "false",
        JsonOrNull(r.fault).c_str());
    for (std::size_t i = 0; i < r.checks.size(); ++i) {
      const CheckResult& c = r.checks[i];
      std::printf("%s{\"check\": %s, \"ok\": %s, \"detail\": %s}", i == 0 ? "" : ", ",
                  Json(c.name).c_str(), c.ok ? "true" : "false", Json(c.detail).c_str());
    }
    std::printf("]");
    if (r.present && r.fault.empty()) {
      const package::PackageHeader& h = r.layout.header;
      std::printf(",\n   \"package\": {\"size\": %" PRIu32 ", \"unpackedTotal\": %" PRIu32
                  ", \"entryCount\": %" PRIu32 ", \"fileCount\": %" PRIu32 ", \"chunks\": [",
                  r.blobSize, h.unpackedTotal, h.entryCount, h.fileCount);
      for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
        const package::ChunkRecord& c = r.layout.chunks[k];
        char props[2 * package::kPropsSize + 1];
        for (std::uint32_t b = 0; b < package::kPropsSize; ++b) {
          std::snprintf(props + 2 * b, 3, "%02x", c.props[b]);
        }
        std::printf("%s{\"packedOffset\": %" PRIu32 ", \"packedSize\": %" PRIu32
                    ", \"unpackedSize\": %" PRIu32 ", \"props\": \"%s\"}",
                    k == 0 ? "" : ", ", c.packedOffset, c.packedSize, c.unpackedSize, props);
      }
      std::printf("]},\n   \"entries\": [");
      for (std::size_t i = 0; i < r.entries.size(); ++i) {
        const EntryInfo& e = r.entries[i];
        std::printf("%s\n    {\"name\": %s, \"folder\": %s, \"size\": %" PRIu32 "}",
                    i == 0 ? "" : ",", Json(e.name).c_str(), e.isFile ? "false" : "true", e.size);
      }
      std::printf("]");
    }
    std::printf("}");
  }
  std::printf("]}\n");
}

}  // namespace

int InspectInstaller(const std::string& installer, const InspectOptions& options) {
  PeImage image;
  const ImageError loaded = image.Load(installer.c_str());
  if (loaded != ImageError::Ok) {
    const std::string fault =
        std::string("not a sound image: ") + ImageErrorMessages[static_cast<int>(loaded)];
    if (options.json && !options.quiet) PrintJson(nullptr, installer, {}, fault);
    std::fprintf(stderr, "setupkit inspect: %s: %s\n", installer.c_str(), fault.c_str());
    return kExitFailed;
  }
  std::vector<SlotReport> slots;
  std::string firstFault;
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    slots.push_back(InspectSlot(image, slot, options.entries));
    const SlotReport& r = slots.back();
    if (firstFault.empty() && !r.fault.empty()) {
      firstFault = "slot " + std::string(r.slot->sectionName) + ": " + r.fault;
    }
  }
  if (!options.quiet) {
    if (options.json) {
      PrintJson(&image, installer, slots, firstFault);
    } else {
      PrintText(image, installer, slots);
      if (firstFault.empty()) std::printf("result: sound\n");
    }
  }
  std::fflush(stdout);
  if (!firstFault.empty()) {
    std::fprintf(stderr, "setupkit inspect: %s: %s\n", installer.c_str(), firstFault.c_str());
    return kExitFailed;
  }
  return kExitOk;
}

int RunInspectCommand(int argc, char** argv) {
  ParsedCommand parsed = ParseCommand(
      "inspect", argc, argv, {{"no-entries", 0, false}, {"json", 0, false}}, kInspectUsage);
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
  options.entries = !args.Has("no-entries");
  options.json = args.Has("json");
  options.quiet = parsed.quiet;
  return InspectInstaller(args.Operands()[0], options);
}

}  // namespace setupkit
