// setupkit inspect: what an installer carries and whether the stub would accept it. Every
// check of the image loader and of the package reader is run and reported; the exit code
// is 0 only when the image and both payload packages are sound. Packages are decoded chunk
// by chunk through a bounded window, whatever sizes they claim, and only the entry table
// and the names are kept.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/Dispatch.h"
#include "app/PayloadSlots.h"
#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "peimage/PeImage.h"
#include "platform/platform.h"
#include "tools/setupkit/Commands.h"

namespace setupkit {

namespace {

// Memory bounds: each chunk is decoded through a window of its dictionary size (the
// packer's 16 MiB) and no more than this, and the entry table and the names that are kept
// add up to no more than the second.
constexpr std::uint64_t kWindowLimit = 64u << 20;
constexpr std::uint64_t kKeptLimit = 64u << 20;

void PrintInspectHelp(std::FILE* out) {
  std::fprintf(out,
               "usage: setupkit inspect INSTALLER [--no-entries]\n"
               "\n"
               "Lists the installer's sections and its payload slots (\".init\" -> install_data,\n"
               "\".packet\" -> cv3_data), each package's entries with their sizes and its\n"
               "compression ratio, and runs every check the stub makes before it extracts, with\n"
               "the stub's own reader code. Tells how many bytes extraction writes to disk (the\n"
               "files' sizes added up; files may share data) and warns when that is far beyond\n"
               "the package's unpacked size.\n"
               "Exit code 0 when the image and both packages are sound, 1 otherwise (the first\n"
               "fault is named), 2 for a usage error.\n"
               "\n"
               "Memory: the installer file, plus for each package a decoding window of at most\n"
               "%u MiB (the chunk's dictionary) and its entry table and names, at most %u MiB\n"
               "together; whatever size a package claims, nothing larger is held. A package that\n"
               "needs more is reported as not checked (exit code 1).\n"
               "\n"
               "  --no-entries   do not list the entries of the packages\n",
               static_cast<unsigned>(kWindowLimit >> 20), static_cast<unsigned>(kKeptLimit >> 20));
}

std::string SectionName(const SectionHeader& header) {
  char name[9] = {};
  std::memcpy(name, header.Name, 8);
  return name;
}

double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// What the decoding keeps of one package's unpacked stream: the entry table, and the bytes
// of the names that the table's checks read, in merged windows.
class StreamKeeper {
 public:
  StreamKeeper(const package::PackageHeader& header, const std::string& label)
      : total_(header.unpackedTotal),
        entryCount_(header.entryCount),
        tableBytes_(static_cast<std::uint64_t>(header.entryCount) * package::kEntrySize),
        label_(label),
        progress_(platform::StandardErrorIsTerminal() && header.unpackedTotal != 0) {}
  ~StreamKeeper() { ClearProgress(); }
  StreamKeeper(const StreamKeeper&) = delete;
  StreamKeeper& operator=(const StreamKeeper&) = delete;

  // False when the table alone is beyond the limit (its size is checked against the stream
  // later, as the engine does).
  bool Begin() {
    if (tableBytes_ > total_ || tableBytes_ > kKeptLimit) return tableBytes_ > total_;
    table_.assign(static_cast<std::size_t>(tableBytes_), 0);
    if (tableBytes_ == 0) return PrepareNames();
    return true;
  }
  bool overLimit() const { return overLimit_; }

  static bool Take(void* context, const std::uint8_t* data, std::size_t size) {
    return static_cast<StreamKeeper*>(context)->Keep(data, size);
  }

  const std::uint8_t* table() const { return table_.data(); }
  // The kept bytes from `offset`: a whole name window of the table's checks.
  const std::uint8_t* NameAt(std::uint32_t offset) const {
    auto it = std::upper_bound(windows_.begin(), windows_.end(), offset,
                               [](std::uint64_t o, const Window& w) { return o < w.end; });
    if (it == windows_.end() || offset < it->start) return nullptr;
    return names_.data() + it->kept + (offset - it->start);
  }
  void ClearProgress() {
    if (!shown_) return;
    const std::string blank = "\r" + std::string(label_.size() + 24, ' ') + "\r";
    platform::WriteStandardError(blank.data(), blank.size());
    shown_ = false;
  }

 private:
  struct Window {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t kept;  // offset in names_
  };

  bool Keep(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t at = position_;
    if (at < tableBytes_ && !table_.empty()) {
      const std::uint64_t n = std::min<std::uint64_t>(size, tableBytes_ - at);
      std::memcpy(table_.data() + at, data, static_cast<std::size_t>(n));
    }
    position_ += size;
    if (!namesReady_ && position_ >= tableBytes_ && !PrepareNames()) return false;
    if (namesReady_) CopyNames(at, data, size);
    ShowProgress();
    return true;
  }

  // Once the table is complete: the windows that the entry checks read, merged; their
  // bytes inside the table come from it, the rest as the stream goes by.
  bool PrepareNames() {
    namesReady_ = true;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    spans.reserve(entryCount_);
    for (std::uint32_t i = 0; i < entryCount_; ++i) {
      const package::EntryRecord e =
          package::ReadEntry(table_.data() + static_cast<std::size_t>(i) * package::kEntrySize);
      const std::uint32_t window = package::EntryTableCheck::NameWindow(e, total_);
      if (window != 0) spans.emplace_back(e.nameOffset, std::uint64_t{e.nameOffset} + window);
    }
    std::sort(spans.begin(), spans.end());
    std::uint64_t kept = 0;
    for (const auto& span : spans) {
      if (!windows_.empty() && span.first <= windows_.back().end) {
        const std::uint64_t grow =
            span.second > windows_.back().end ? span.second - windows_.back().end : 0;
        windows_.back().end += grow;
        kept += grow;
      } else {
        windows_.push_back(Window{span.first, span.second, kept});
        kept += span.second - span.first;
      }
      if (kept + tableBytes_ > kKeptLimit) {
        overLimit_ = true;
        return false;
      }
    }
    names_.assign(static_cast<std::size_t>(kept), 0);
    CopyNames(0, table_.data(), table_.size());
    return true;
  }

  void CopyNames(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
    const std::uint64_t end = at + size;
    auto it = std::upper_bound(windows_.begin(), windows_.end(), at,
                               [](std::uint64_t o, const Window& w) { return o < w.end; });
    for (; it != windows_.end() && it->start < end; ++it) {
      const std::uint64_t from = std::max(at, it->start);
      const std::uint64_t to = std::min(end, it->end);
      std::memcpy(names_.data() + it->kept + (from - it->start), data + (from - at),
                  static_cast<std::size_t>(to - from));
    }
  }

  void ShowProgress() {
    if (!progress_) return;
    const auto percent = static_cast<unsigned>(position_ * 100 / total_);
    if (shown_ && percent == lastPercent_) return;
    lastPercent_ = percent;
    shown_ = true;
    char line[128];
    const int n =
        std::snprintf(line, sizeof(line), "\rchecking %s: %3u%%", label_.c_str(), percent);
    if (n > 0) {
      platform::WriteStandardError(line, std::min(static_cast<std::size_t>(n), sizeof(line) - 1));
    }
  }

  std::uint32_t total_;
  std::uint32_t entryCount_;
  std::uint64_t tableBytes_;
  std::string label_;
  bool progress_;
  bool shown_ = false;
  unsigned lastPercent_ = 0;
  std::uint64_t position_ = 0;
  bool namesReady_ = false;
  bool overLimit_ = false;
  std::vector<std::uint8_t> table_;
  std::vector<Window> windows_;
  std::vector<std::uint8_t> names_;
};

struct PackageSummary {
  std::uint64_t diskBytes = 0;  // the files' sizes added up
};

// Runs the reader's checks on one package in the engine's order, decoding each chunk in
// pieces. Returns the first fault, with `where` naming the check; `notChecked` tells why a
// package beyond inspect's memory limit was not judged.
package::PackageFault CheckPackageInPieces(const std::uint8_t* blob, std::uint32_t size,
                                           const std::string& label, std::size_t targetLength,
                                           package::PackageLayout& layout,
                                           std::unique_ptr<StreamKeeper>& keeper,
                                           std::string& where, std::string& notChecked) {
  using package::PackageFault;
  where = "header and chunk table";
  PackageFault fault = package::CheckPackagePrefix(blob, size, layout);
  if (fault != PackageFault::kNone) return fault;
  std::printf("    check: %s: ok\n", where.c_str());
  keeper = std::make_unique<StreamKeeper>(layout.header, label);
  if (!keeper->Begin()) {
    notChecked = "its entry table is larger than inspect's limit of " +
                 std::to_string(kKeptLimit >> 20) + " MiB";
    return PackageFault::kNone;
  }
  for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
    const package::ChunkRecord& chunk = layout.chunks[k];
    where = "chunk " + std::to_string(k);
    const std::uint64_t window =
        package::DecodeWindowSize(chunk.props, chunk.propsSize, chunk.unpackedSize);
    if (window > kWindowLimit) {
      notChecked = where + " needs a decoding window of " + std::to_string(window >> 20) +
                   " MiB, beyond inspect's limit of " + std::to_string(kWindowLimit >> 20) + " MiB";
      return PackageFault::kNone;
    }
    std::size_t produced = 0;
    const int result = package::DecodeChunkInPieces(
        blob + chunk.packedOffset, chunk.packedSize, chunk.props, chunk.propsSize,
        chunk.unpackedSize, &StreamKeeper::Take, keeper.get(), produced);
    keeper->ClearProgress();
    if (keeper->overLimit()) {
      notChecked = "its entry table and names are larger than inspect's limit of " +
                   std::to_string(kKeptLimit >> 20) + " MiB";
      return PackageFault::kNone;
    }
    fault = package::CheckDecodedChunk(result, produced, chunk.unpackedSize);
    if (fault != PackageFault::kNone) return fault;
    std::printf("    check: %s: %" PRIu32 " -> %" PRIu32 " bytes: ok\n", where.c_str(),
                chunk.packedSize, chunk.unpackedSize);
  }
  where = "entry table";
  const package::PackageHeader& header = layout.header;
  // The shortest target the stub can give: the slot folder alone.
  package::EntryTableCheck check(header, header.unpackedTotal, targetLength);
  fault = check.Start();
  for (std::uint32_t i = 0; fault == PackageFault::kNone && i < header.entryCount; ++i) {
    const package::EntryRecord e =
        package::ReadEntry(keeper->table() + static_cast<std::size_t>(i) * package::kEntrySize);
    const std::uint8_t* name = keeper->NameAt(e.nameOffset);
    fault = check.Next(e, name != nullptr ? name : keeper->table());
  }
  if (fault == PackageFault::kNone) fault = check.Finish();
  if (fault != PackageFault::kNone) return fault;
  std::printf("    check: %s: %" PRIu32 " entries, %" PRIu32 " files: ok\n", where.c_str(),
              header.entryCount, header.fileCount);
  return PackageFault::kNone;
}

std::uint64_t DiskBytes(const StreamKeeper& keeper, const package::PackageHeader& header) {
  std::uint64_t sum = 0;
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    const package::EntryRecord e =
        package::ReadEntry(keeper.table() + static_cast<std::size_t>(i) * package::kEntrySize);
    if (e.isFile != 0) sum += e.size;
  }
  return sum;
}

void ListEntries(const StreamKeeper& keeper, const package::PackageHeader& header) {
  std::printf("    entries:\n");
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    const package::EntryRecord e =
        package::ReadEntry(keeper.table() + static_cast<std::size_t>(i) * package::kEntrySize);
    const char* name = reinterpret_cast<const char*>(keeper.NameAt(e.nameOffset));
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
    std::unique_ptr<StreamKeeper> keeper;
    std::string where;
    std::string notChecked;
    const package::PackageFault fault = CheckPackageInPieces(
        blob, size, s.sectionName, std::strlen(s.dataName) + 1, layout, keeper, where, notChecked);
    if (!notChecked.empty()) {
      const std::string text = "not checked: " + notChecked;
      std::printf("    %s\n", text.c_str());
      if (firstFault.empty()) firstFault = "slot " + std::string(s.sectionName) + ": " + text;
      continue;
    }
    if (fault != package::PackageFault::kNone) {
      const std::string text = where + ": " + package::PackageFaultName(fault);
      std::printf("    check: %s\n", text.c_str());
      if (firstFault.empty()) firstFault = "slot " + std::string(s.sectionName) + ": " + text;
      continue;
    }
    const package::PackageHeader& header = layout.header;
    std::printf("    package: %" PRIu32 " bytes, unpacks to %" PRIu32 " bytes (%.1f%%), %" PRIu32
                " entries, %" PRIu32 " files\n",
                size, header.unpackedTotal, Percent(size, header.unpackedTotal), header.entryCount,
                header.fileCount);
    const std::uint64_t disk = DiskBytes(*keeper, header);
    std::printf("    extraction writes %" PRIu64 " bytes to disk\n", disk);
    // Entries may share data; a package made by the packer never writes more than its
    // stream holds.
    if (disk > 2 * static_cast<std::uint64_t>(header.unpackedTotal) && disk > (1u << 20)) {
      std::printf(
          "    warning: the files share data: extraction writes %.1f times the unpacked "
          "size\n",
          static_cast<double>(disk) / static_cast<double>(header.unpackedTotal));
    }
    if (entries) ListEntries(*keeper, header);
  }
  if (!firstFault.empty()) {
    std::fprintf(stderr, "setupkit inspect: %s: %s\n", installer.c_str(), firstFault.c_str());
    return 1;
  }
  std::printf("result: sound\n");
  return 0;
}

}  // namespace setupkit
