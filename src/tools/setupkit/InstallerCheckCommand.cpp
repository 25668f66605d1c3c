// setupkit inspect: what an installer carries and whether the stub would accept it. Every
// check of the image loader and of the package reader is run and reported; the exit code
// is 0 only when the image and both payload packages are sound.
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
#include "tools/setupkit/Commands.h"

namespace setupkit {

namespace {

void PrintInspectHelp(std::FILE* out) {
  std::fputs(
      "usage: setupkit inspect INSTALLER [--no-entries]\n"
      "\n"
      "Lists the installer's sections and its payload slots (\".init\" -> install_data,\n"
      "\".packet\" -> cv3_data), each package's entries with their sizes and its\n"
      "compression ratio, and runs every check the stub makes before it extracts.\n"
      "Exit code 0 when the image and both packages are sound, 1 otherwise (the first\n"
      "fault is named), 2 for a usage error.\n"
      "\n"
      "  --no-entries   do not list the entries of the packages\n",
      out);
}

std::string SectionName(const SectionHeader& header) {
  char name[9] = {};
  std::memcpy(name, header.Name, 8);
  return name;
}

double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Runs the reader's checks on one package the way the engine does, keeping the decoded
// stream for the listing. Returns the first fault, with `where` naming the check.
package::PackageFault CheckAndDecode(const std::uint8_t* blob, std::uint32_t size,
                                     std::size_t targetLength, package::PackageLayout& layout,
                                     std::vector<std::uint8_t>& stream, std::string& where) {
  using package::PackageFault;
  where = "header and chunk table";
  PackageFault fault = package::CheckPackagePrefix(blob, size, layout);
  if (fault != PackageFault::kNone) return fault;
  std::printf("    check: %s: ok\n", where.c_str());
  stream.assign(layout.header.unpackedTotal, 0);
  for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
    const package::ChunkRecord& chunk = layout.chunks[k];
    std::size_t produced = 0;
    const int result = package::DecodeChunk(
        blob + chunk.packedOffset, chunk.packedSize, chunk.props, chunk.propsSize,
        stream.data() + layout.chunkStart[k], chunk.unpackedSize, produced);
    where = "chunk " + std::to_string(k);
    fault = package::CheckDecodedChunk(result, produced, chunk.unpackedSize);
    if (fault != PackageFault::kNone) return fault;
    std::printf("    check: %s: %" PRIu32 " -> %" PRIu32 " bytes: ok\n", where.c_str(),
                chunk.packedSize, chunk.unpackedSize);
  }
  where = "entry table";
  std::uint32_t longest = 0;
  // The shortest target the stub can give: the slot folder alone.
  fault = package::CheckEntryTable(stream.data(), layout.header.unpackedTotal, layout.header,
                                   longest, targetLength);
  if (fault != PackageFault::kNone) return fault;
  std::printf("    check: %s: %" PRIu32 " entries, %" PRIu32 " files: ok\n", where.c_str(),
              layout.header.entryCount, layout.header.fileCount);
  return PackageFault::kNone;
}

void ListEntries(const std::vector<std::uint8_t>& stream, const package::PackageHeader& header) {
  std::printf("    entries:\n");
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    const package::EntryRecord e = package::ReadEntry(stream.data() + i * package::kEntrySize);
    const char* name = reinterpret_cast<const char*>(stream.data() + e.nameOffset);
    if (e.isFile != 0) {
      std::printf("      %12" PRIu32 "  %s\n", e.size, name);
    } else {
      std::printf("      %12s  %s\n", "folder", name);
    }
  }
}

}  // namespace

int RunInspectCommand(int argc, char** argv) {
  std::string installer;
  bool entries = true;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      PrintInspectHelp(stdout);
      return 0;
    }
    if (arg == "--no-entries") {
      entries = false;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "setupkit inspect: unknown option '%s'\n", arg.c_str());
      PrintInspectHelp(stderr);
      return 2;
    } else if (installer.empty()) {
      installer = arg;
    } else {
      std::fprintf(stderr, "setupkit inspect: more than one installer given\n");
      return 2;
    }
  }
  if (installer.empty()) {
    PrintInspectHelp(stderr);
    return 2;
  }

  PeImage image;
  const ImageError loaded = image.Load(installer.c_str());
  if (loaded != ImageError::Ok) {
    std::fprintf(stderr, "setupkit inspect: %s: not a sound image: %s\n", installer.c_str(),
                 ImageErrorMessages[static_cast<int>(loaded)]);
    return 1;
  }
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

  std::string firstFault;
  for (unsigned slot = 0; slot < kPayloadSlotCount; ++slot) {
    const PayloadSlot& s = kPayloadSlots[slot];
    std::printf("  slot %s -> %s:\n", s.sectionName, s.dataName);
    const std::uint8_t* blob = nullptr;
    std::uint32_t size = 0;
    const SlotSearch found = FindSlotPackage(image, slot, blob, size);
    if (found != SlotSearch::kFound) {
      const bool named = image.FindSection(s.sectionName) >= 0;
      const std::string fault =
          found == SlotSearch::kDamaged
              ? "damaged section (under 4 bytes, or size word larger than the section)"
          : named ? "section holds no package (size word 0)"
                  : "no such section";
      std::printf("    %s\n", fault.c_str());
      if (firstFault.empty()) firstFault = "slot " + std::string(s.sectionName) + ": " + fault;
      continue;
    }
    package::PackageLayout layout{};
    std::vector<std::uint8_t> stream;
    std::string where;
    const package::PackageFault fault =
        CheckAndDecode(blob, size, std::strlen(s.dataName) + 1, layout, stream, where);
    if (fault != package::PackageFault::kNone) {
      const std::string text = where + ": " + package::PackageFaultName(fault);
      std::printf("    check: %s\n", text.c_str());
      if (firstFault.empty()) firstFault = "slot " + std::string(s.sectionName) + ": " + text;
      continue;
    }
    std::printf("    package: %" PRIu32 " bytes, unpacks to %" PRIu32 " bytes (%.1f%%), %" PRIu32
                " entries, %" PRIu32 " files\n",
                size, layout.header.unpackedTotal, Percent(size, layout.header.unpackedTotal),
                layout.header.entryCount, layout.header.fileCount);
    if (entries) ListEntries(stream, layout.header);
  }
  if (!firstFault.empty()) {
    std::fprintf(stderr, "setupkit inspect: %s: %s\n", installer.c_str(), firstFault.c_str());
    return 1;
  }
  std::printf("result: sound\n");
  return 0;
}

}  // namespace setupkit
