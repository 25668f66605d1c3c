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

#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "payload/Dispatch.h"
#include "payload/Slots.h"
#include "peimage/ImageFile.h"
#include "peimage/ImageMessages.h"
#include "platform/platform.h"
#include "setupkit/Arguments.h"
#include "setupkit/Commands.h"
#include "setupkit/IdentityReport.h"
#include "setupkit/StubChecks.h"

namespace setupkit {

namespace {

// Memory bounds: each chunk is decoded through a window of its dictionary size (the
// packer's 16 MiB) and no more than this, and the entry table, the names that are kept
// and the files' check state add up to no more than the second.
constexpr std::uint64_t kWindowLimit = 64u << 20;
constexpr std::uint64_t kKeptLimit = 64u << 20;

const char kInspectUsage[] =
    "usage: setupkit inspect INSTALLER [--no-entries] [--json] [--base-length N] [--quiet]\n"
    "\n"
    "Lists the installer's sections, its identity (version values, elevation, icon\n"
    "sizes) and its payload slots (\".init\" -> install_data,\n"
    "\".packet\" -> cv3_data), each package's entries with their sizes and its\n"
    "compression ratio, and runs every check the stub makes before it extracts, with\n"
    "the stub's own reader code, the files' CRC-32 checksums included. Tells how many bytes "
    "extraction writes to disk (the\n"
    "files' sizes added up; files may share data) and warns when that is far beyond\n"
    "the package's unpacked size.\n"
    "\n"
    "Paths are measured under a base folder of 66 characters, install mode's own\n"
    "C:\\Users\\<20 characters>\\AppData\\Local\\Temp\\Temp_-2147483648\\, plus the slot\n"
    "folder; the installer side must hold ZuDarazov.exe at its top.\n"
    "\n"
    "  --no-entries   do not list the entries of the packages\n"
    "  --json         one JSON object on standard output: sound, fault, image (format,\n"
    "                 alignments, sections, identity), slots (present, sound, fault,\n"
    "                 notChecked, checksums, checks, package sizes, chunks and disk\n"
    "                 bytes, entries)\n"
    "  --base-length N  measure paths under a base folder of N characters (3 to 200),\n"
    "                 its trailing backslash included\n"
    "  -q, --quiet    print nothing but the fault\n"
    "\n"
    "Memory: the installer file, plus for each package a decoding window of at most\n"
    "64 MiB (the chunk's dictionary) and its entry table, names and the state of its\n"
    "files' checks, at most 64 MiB together; whatever size a package claims, nothing larger is "
    "held. A package that\n"
    "needs more is reported as not checked (exit code 1).\n"
    "Exit codes: 0 when the image and both packages are sound, 1 otherwise (the first\n"
    "fault is named on standard error), 2 for a usage error.\n";
static_assert(kWindowLimit == 64u << 20 && kKeptLimit == 64u << 20, "the usage names 64 MiB");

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
  const payload::PayloadSlot* slot = nullptr;
  bool present = false;
  std::uint32_t blobSize = 0;
  package::PackageLayout layout{};
  std::vector<CheckResult> checks;
  std::vector<EntryInfo> entries;
  std::uint64_t diskBytes = 0;     // the files' sizes added up
  std::string notChecked;          // why a package beyond inspect's limits was not judged
  std::uint32_t checkedFiles = 0;  // files that carry a checksum
  bool contentVerified = false;    // every one of them matched
  std::string fault;               // empty when the slot's package is sound
  bool hasSetupProgram = false;    // the setup program at the package's top
};

std::string SectionName(const SectionHeader& header) {
  char name[9] = {};
  std::memcpy(name, header.Name, 8);
  return name;
}

double Percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// Inspect's side of the package reader: the chunks decoded one after the other in pieces
// through a bounded window, keeping only the entry table and the bytes of the names that
// the table's checks read, in merged windows; each check the reader makes is recorded in
// the slot's report. A limit of inspect's stops the reading as not checked.
class InspectStream : public package::StreamHolder {
 public:
  InspectStream(SlotReport& report, bool show) : report_(report), show_(show) {}
  ~InspectStream() { ClearProgress(); }
  InspectStream(const InspectStream&) = delete;
  InspectStream& operator=(const InspectStream&) = delete;

  package::PackageFault Reserve(const package::PackageReader& reader) override {
    reader_ = &reader;
    report_.layout = reader.layout();
    const package::PackageHeader& header = reader.layout().header;
    total_ = header.unpackedTotal;
    entryCount_ = header.entryCount;
    tableBytes_ = static_cast<std::uint64_t>(header.entryCount) * package::kEntrySize;
    // Every file may carry a check; their state counts toward the kept bytes.
    stateBytes_ = package::ContentCheck::StateBytes(header.fileCount);
    progress_ = show_ && platform::StandardErrorIsTerminal() && header.unpackedTotal != 0;
    // A table larger than the stream is the reader's to refuse.
    if (tableBytes_ > total_) return package::PackageFault::kNone;
    if (tableBytes_ + stateBytes_ > kKeptLimit) {
      return NotChecked("its entry table is larger than inspect's limit of " +
                        std::to_string(kKeptLimit >> 20) + " MiB");
    }
    table_.assign(static_cast<std::size_t>(tableBytes_), 0);
    if (tableBytes_ == 0 && !PrepareNames()) return NamesOverLimit();
    return package::PackageFault::kNone;
  }

  void DecodeChunks(const package::PackageReader& reader,
                    package::PackageFault (&faults)[package::kChunkCount]) override {
    for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
      chunk_ = k;
      const std::uint64_t window = reader.WindowSize(k);
      if (window > kWindowLimit) {
        faults[k] = NotChecked("chunk " + std::to_string(k) + " needs a decoding window of " +
                               std::to_string(window >> 20) + " MiB, beyond inspect's limit of " +
                               std::to_string(kWindowLimit >> 20) + " MiB");
        return;
      }
      faults[k] =
          reader.DecodeChunkInPieces(k, &InspectStream::Take, this, package::HeapAllocator());
      ClearProgress();
      if (overLimit_) faults[k] = NamesOverLimit();
      if (faults[k] != package::PackageFault::kNone) return;
    }
  }

  // The files' checks were fed as the chunks went by.
  package::PackageFault CheckContent(const package::PackageReader& reader) override {
    if (!contentReady_) PrepareContent(reader);
    if (contentFault_ != package::PackageFault::kNone) return contentFault_;
    const package::PackageFault fault = content_.Verify();
    report_.checkedFiles = content_.CheckedFiles();
    report_.contentVerified = fault == package::PackageFault::kNone;
    return fault;
  }

  platform::ByteView Table() const override {
    return platform::ByteView(table_.data(), table_.size());
  }
  // The kept bytes from the entry's nameOffset to the end of their merged window, which
  // holds the whole name window of the table's checks.
  platform::ByteView NameWindow(const package::EntryRecord& entry) const override {
    const std::uint32_t offset = entry.nameOffset;
    auto it = std::upper_bound(windows_.begin(), windows_.end(), offset,
                               [](std::uint64_t o, const Window& w) { return o < w.end; });
    if (it == windows_.end() || offset < it->start) return platform::ByteView();
    return platform::ByteView(names_.data() + it->kept + (offset - it->start),
                              static_cast<std::size_t>(it->end - offset));
  }

  void Checked(package::ReadStep step, std::uint32_t chunk, package::PackageFault fault) override {
    if (fault == package::PackageFault::kNotChecked) return;  // told as not checked
    const bool ok = fault == package::PackageFault::kNone;
    std::string name = "header and chunk table";
    std::string detail;
    if (step == package::ReadStep::kChunk) {
      const package::ChunkRecord& c = report_.layout.chunks[chunk];
      name = "chunk " + std::to_string(chunk);
      detail = std::to_string(c.packedSize) + " -> " + std::to_string(c.unpackedSize) + " bytes";
    } else if (step == package::ReadStep::kEntryTable) {
      const package::PackageHeader& h = report_.layout.header;
      name = "entry table";
      detail = std::to_string(h.entryCount) + " entries, " + std::to_string(h.fileCount) + " files";
    } else if (step == package::ReadStep::kContent) {
      name = "checksums";
      detail = ContentDetail(fault);
    }
    std::string said = package::PackageFaultName(fault);
    if (fault == package::PackageFault::kContentMismatch) said = detail;
    report_.checks.push_back(CheckResult{name, ok ? detail : said, ok});
    if (!ok) report_.fault = name + ": " + said;
  }

  void ClearProgress() {
    if (!shown_) return;
    const std::string label = report_.slot->sectionName;
    const std::string blank = "\r" + std::string(label.size() + 24, ' ') + "\r";
    platform::WriteStandardError(blank.data(), blank.size());
    shown_ = false;
  }

 private:
  struct Window {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t kept;  // offset in names_
  };

  package::PackageFault NotChecked(const std::string& why) {
    report_.notChecked = why;
    report_.fault = "not checked: " + why;
    return package::PackageFault::kNotChecked;
  }
  package::PackageFault NamesOverLimit() {
    return NotChecked("its entry table and names are larger than inspect's limit of " +
                      std::to_string(kKeptLimit >> 20) + " MiB");
  }

  std::string ContentDetail(package::PackageFault fault) const {
    const std::uint32_t files = report_.layout.header.fileCount;
    if (fault == package::PackageFault::kContentMismatch) {
      package::EntryRecord e{};
      const std::uint32_t entry = content_.FirstMismatch();
      std::string name = "entry " + std::to_string(entry);
      if (package::ReadEntry(Table(), entry, e)) {
        // Its zero byte lies inside the window: the entry table's checks passed.
        name += " (" + std::string(reinterpret_cast<const char*>(NameWindow(e).data())) + ")";
      }
      return std::string(package::PackageFaultName(fault)) + ": " + name;
    }
    if (content_.CheckedFiles() == 0) return "none: file contents are not verified";
    return "CRC-32 of " + std::to_string(content_.CheckedFiles()) + " of " + std::to_string(files) +
           " files";
  }

  // Once the table is whole: the files' checks, fed first with the bytes that went by
  // before (the table's own, kept), chunk by chunk.
  void PrepareContent(const package::PackageReader& reader) {
    contentReady_ = true;
    contentFault_ = reader.PrepareContent(content_, Table());
    const package::PackageLayout& layout = reader.layout();
    for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
      const std::uint64_t start = layout.chunkStart[k];
      const std::uint64_t end =
          std::min<std::uint64_t>(start + layout.chunks[k].unpackedSize, table_.size());
      if (start < end) {
        content_.Feed(k, start, table_.data() + start, static_cast<std::size_t>(end - start));
      }
    }
  }

  void FeedContent(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
    std::uint64_t from = at;
    if (!contentReady_) {
      if (position_ < tableBytes_ || table_.size() != tableBytes_) return;
      PrepareContent(*reader_);
      from = std::max<std::uint64_t>(at, tableBytes_);
    }
    const std::uint64_t end = at + size;
    if (from < end) {
      content_.Feed(chunk_, from, data + (from - at), static_cast<std::size_t>(end - from));
    }
  }

  static bool Take(void* context, const std::uint8_t* data, std::size_t size) {
    return static_cast<InspectStream*>(context)->Keep(data, size);
  }

  bool Keep(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t at = position_;
    if (at < tableBytes_ && !table_.empty()) {
      const std::uint64_t n = std::min<std::uint64_t>(size, tableBytes_ - at);
      std::memcpy(table_.data() + at, data, static_cast<std::size_t>(n));
    }
    position_ += size;
    if (!namesReady_ && position_ >= tableBytes_ && !PrepareNames()) return false;
    if (namesReady_) CopyNames(at, data, size);
    FeedContent(at, data, size);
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
      package::EntryRecord e{};
      if (!package::ReadEntry(Table(), i, e)) break;  // the reader refuses such a table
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
      if (kept + tableBytes_ + stateBytes_ > kKeptLimit) {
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
    const int n = std::snprintf(line, sizeof(line), "\rchecking %s: %3u%%",
                                report_.slot->sectionName, percent);
    if (n > 0) {
      platform::WriteStandardError(line, std::min(static_cast<std::size_t>(n), sizeof(line) - 1));
    }
  }

  SlotReport& report_;
  bool show_;
  const package::PackageReader* reader_ = nullptr;
  std::uint32_t chunk_ = 0;
  bool contentReady_ = false;
  package::PackageFault contentFault_ = package::PackageFault::kNone;
  package::ContentCheck content_;
  std::uint32_t total_ = 0;
  std::uint32_t entryCount_ = 0;
  std::uint64_t tableBytes_ = 0;
  std::uint64_t stateBytes_ = 0;  // the files' checks at most
  bool progress_ = false;
  bool shown_ = false;
  unsigned lastPercent_ = 0;
  std::uint64_t position_ = 0;
  bool namesReady_ = false;
  bool overLimit_ = false;
  std::vector<std::uint8_t> table_;
  std::vector<Window> windows_;
  std::vector<std::uint8_t> names_;
};

// The reader's fault in the entry table, with the entry it found at fault named (and its
// path's length against the budget).
void NameEntryAtFault(package::PackageFault fault, const InspectStream& stream,
                      std::size_t baseLength, std::size_t targetLength, SlotReport& report) {
  if (report.checks.empty() || report.checks.back().name != "entry table") return;
  const std::string described = DescribeEntryFault(fault, report.layout.header, stream, baseLength,
                                                   targetLength, report.slot->dataName);
  report.checks.back().detail = described;
  report.fault = "entry table: " + described;
}

// Runs the package reader on one package, and keeps the entry table and names for the
// listing. The reader stops at the first fault, which is the last check recorded, or at
// a limit of inspect's (`notChecked`).
void CheckAndDecode(platform::ByteView blob, unsigned slot, std::size_t baseLength,
                    SlotReport& report, bool listEntries, bool showProgress) {
  const std::size_t targetLength = SlotTargetLength(baseLength, slot);
  package::PackageReader reader(blob, targetLength);
  InspectStream stream(report, showProgress);
  const package::PackageFault fault = reader.Read(stream);
  report.layout = reader.layout();
  if (fault != package::PackageFault::kNone) {
    NameEntryAtFault(fault, stream, baseLength, targetLength, report);
    return;
  }
  const package::PackageHeader& header = report.layout.header;
  report.hasSetupProgram = HasSetupProgram(header, stream);
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    package::EntryRecord e{};
    if (!package::ReadEntry(stream.Table(), i, e)) return;  // read once already
    if (e.isFile != 0) report.diskBytes += e.size;
    if (!listEntries) continue;
    // Its zero byte lies inside the window: the reader checked it.
    const char* name = reinterpret_cast<const char*>(stream.NameWindow(e).data());
    report.entries.push_back(EntryInfo{name, e.isFile != 0, e.isFile != 0 ? e.size : 0});
  }
}

// Entries may share data; a package made by the packer never writes more than its stream
// holds.
bool FarBeyondUnpacked(const SlotReport& r) {
  return r.diskBytes > 2 * static_cast<std::uint64_t>(r.layout.header.unpackedTotal) &&
         r.diskBytes > (1u << 20);
}

SlotReport InspectSlot(const peimage::ImageView& image, unsigned slotIndex, std::size_t baseLength,
                       bool listEntries, bool showProgress) {
  SlotReport report;
  report.slot = &payload::kPayloadSlots[slotIndex];
  platform::ByteView package;
  const platform::Result found = payload::FindSlotPackage(image, slotIndex, package);
  const std::uint8_t* blob = package.data();
  report.blobSize = static_cast<std::uint32_t>(package.size());
  if (!found || package.empty()) {
    const bool named = image.FindSection(report.slot->sectionName) >= 0;
    report.fault = !found  ? "damaged section (under 4 bytes, or size word larger than the section)"
                   : named ? "section holds no package (size word 0)"
                           : "no such section";
    return report;
  }
  report.present = true;
  // Under the budget's base folder, as the stub extracts by default.
  CheckAndDecode(platform::ByteView(blob, report.blobSize), slotIndex, baseLength, report,
                 listEntries, showProgress);
  // A sound installer side without it unpacks and starts nothing.
  if (slotIndex == payload::kInstallerSlot && report.fault.empty() && !report.hasSetupProgram) {
    report.fault = NoSetupProgramText();
    report.checks.push_back(CheckResult{"setup program", report.fault, false});
  }
  return report;
}

void PrintText(const peimage::ImageView& image, const std::string& installer,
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
  PrintIdentityText(image);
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
    if (!r.notChecked.empty()) std::printf("    not checked: %s\n", r.notChecked.c_str());
    if (!r.fault.empty()) continue;
    const package::PackageHeader& h = r.layout.header;
    std::printf("    package: %" PRIu32 " bytes, unpacks to %" PRIu32 " bytes (%.1f%%), %" PRIu32
                " entries, %" PRIu32 " files\n",
                r.blobSize, h.unpackedTotal, Percent(r.blobSize, h.unpackedTotal), h.entryCount,
                h.fileCount);
    std::printf("    extraction writes %" PRIu64 " bytes to disk\n", r.diskBytes);
    if (r.checkedFiles == 0) {
      std::printf("    checksums: none present: file contents are not verified\n");
    } else {
      std::printf("    checksums: present (CRC-32 of %" PRIu32 " of %" PRIu32 " files), %s\n",
                  r.checkedFiles, h.fileCount, r.contentVerified ? "verified" : "not verified");
    }
    if (FarBeyondUnpacked(r)) {
      std::printf(
          "    warning: the files share data: extraction writes %.1f times the unpacked "
          "size\n",
          static_cast<double>(r.diskBytes) / static_cast<double>(h.unpackedTotal));
    }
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

void PrintJson(const peimage::ImageView* image, const std::string& installer,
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
  std::printf("],\n  \"identity\": %s},\n \"slots\": [", IdentityJson(*image).c_str());
  for (std::size_t n = 0; n < slots.size(); ++n) {
    const SlotReport& r = slots[n];
    std::printf(
        "%s\n  {\"section\": %s, \"folder\": %s, \"present\": %s, \"sound\": %s, "
        "\"fault\": %s, \"notChecked\": %s,\n   \"checksums\": {\"present\": %s, "
        "\"verified\": %s, \"files\": %" PRIu32 "},\n   \"checks\": [",
        n == 0 ? "" : ",", Json(r.slot->sectionName).c_str(), Json(r.slot->dataName).c_str(),
        r.present ? "true" : "false", r.fault.empty() ? "true" : "false",
        JsonOrNull(r.fault).c_str(), JsonOrNull(r.notChecked).c_str(),
        r.checkedFiles != 0 ? "true" : "false", r.contentVerified ? "true" : "false",
        r.checkedFiles);
    for (std::size_t i = 0; i < r.checks.size(); ++i) {
      const CheckResult& c = r.checks[i];
      std::printf("%s{\"check\": %s, \"ok\": %s, \"detail\": %s}", i == 0 ? "" : ", ",
                  Json(c.name).c_str(), c.ok ? "true" : "false", Json(c.detail).c_str());
    }
    std::printf("]");
    if (r.present && r.fault.empty()) {
      const package::PackageHeader& h = r.layout.header;
      std::printf(",\n   \"package\": {\"size\": %" PRIu32 ", \"unpackedTotal\": %" PRIu32
                  ", \"entryCount\": %" PRIu32 ", \"fileCount\": %" PRIu32
                  ", \"diskBytes\": %" PRIu64 ", \"sharesData\": %s, \"chunks\": [",
                  r.blobSize, h.unpackedTotal, h.entryCount, h.fileCount, r.diskBytes,
                  FarBeyondUnpacked(r) ? "true" : "false");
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

std::string CheckSlotPackage(platform::ByteView blob, unsigned slot, std::size_t baseLength,
                             bool& hasSetupProgram) {
  SlotReport report;
  report.slot = &payload::kPayloadSlots[slot];
  report.blobSize = static_cast<std::uint32_t>(blob.size());
  report.present = true;
  CheckAndDecode(blob, slot, baseLength, report, false, false);
  hasSetupProgram = report.hasSetupProgram;
  return report.fault;
}

int InspectInstaller(const std::string& installer, const InspectOptions& options) {
  // Read, not mapped: a mapped file that someone shrinks meanwhile would end the tool with
  // SIGBUS, and inspect is given files of any origin.
  peimage::ImageFile file;
  const platform::Result loaded = file.Read(installer.c_str());
  const peimage::ImageView& image = file.View();
  if (!loaded) {
    std::string fault = std::string("not a sound image: ") + peimage::ImageMessage(loaded);
    if (file.Fault() != peimage::ImageFault::kNone) {
      fault += std::string(" (") + peimage::ImageFaultName(file.Fault()) + ")";
    }
    if (options.json && !options.quiet) PrintJson(nullptr, installer, {}, fault);
    std::fprintf(stderr, "setupkit inspect: %s: %s\n", installer.c_str(), fault.c_str());
    return kExitFailed;
  }
  std::vector<SlotReport> slots;
  std::string firstFault;
  for (unsigned slot = 0; slot < payload::kPayloadSlotCount; ++slot) {
    slots.push_back(InspectSlot(image, slot, options.baseLength, options.entries, !options.quiet));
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
      "inspect", argc, argv, {{"no-entries", 0, false}, {"json", 0, false}, kBaseLengthOption},
      kInspectUsage);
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
  if (!BaseLengthFrom(args, "inspect", options.baseLength)) return kExitUsage;
  return InspectInstaller(args.Operands()[0], options);
}

}  // namespace setupkit
