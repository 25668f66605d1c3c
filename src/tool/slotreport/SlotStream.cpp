#include "slotreport/SlotStream.h"

#include <string>

#include "package/PackageCheck.h"

namespace slotreport {

bool FarBeyondUnpacked(const SlotReport& r) {
  return r.diskBytes > 2 * static_cast<std::uint64_t>(r.layout.header.unpackedTotal) &&
         r.diskBytes > (1u << 20);
}

package::PackageFault SlotStream::Reserve(const package::PackageReader& reader) {
  report_.layout = reader.layout();
  const package::PackageHeader& header = reader.layout().header;
  const std::uint64_t tableBytes =
      static_cast<std::uint64_t>(header.entryCount) * package::kEntrySize;
  // Every file may carry a check; their state counts toward the kept bytes.
  const std::uint64_t stateBytes = package::ContentCheck::StateBytes(header.fileCount);
  if (header.unpackedTotal != 0) tap_.Start(report_.slot->sectionName, header.unpackedTotal);
  // A table larger than the stream is the reader's to refuse.
  if (tableBytes <= header.unpackedTotal && tableBytes + stateBytes > kKeptLimit) {
    return NotChecked("its entry table is larger than inspect's limit of " +
                      std::to_string(kKeptLimit >> 20) + " MiB");
  }
  LimitStructure(static_cast<std::uint32_t>(stateBytes < kKeptLimit ? kKeptLimit - stateBytes : 0));
  const package::PackageFault fault = package::SequentialStream::Reserve(reader);
  return fault == package::PackageFault::kBufferTooLarge ? NamesOverLimit() : fault;
}

void SlotStream::DecodeChunks(const package::PackageReader& reader,
                              package::PackageFault (&faults)[package::kChunkCount]) {
  for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
    const std::uint64_t window = reader.WindowSize(k);
    if (window > kWindowLimit) {
      faults[k] = NotChecked("chunk " + std::to_string(k) + " needs a decoding window of " +
                             std::to_string(window >> 20) + " MiB, beyond inspect's limit of " +
                             std::to_string(kWindowLimit >> 20) + " MiB");
      return;
    }
    faults[k] = DecodeNext(reader, k, &toTap_);
    tap_.Clear();
    // The structure limit is inspect's: the package is not judged beyond it.
    if (faults[k] == package::PackageFault::kBufferTooLarge) faults[k] = NamesOverLimit();
    if (faults[k] != package::PackageFault::kNone) return;
  }
}

package::PackageFault SlotStream::CheckContent(const package::PackageReader& reader) {
  const package::PackageFault fault = package::SequentialStream::CheckContent(reader);
  report_.checkedFiles = content().CheckedFiles();
  report_.contentVerified = fault == package::PackageFault::kNone;
  return fault;
}

void SlotStream::Checked(package::ReadStep step, std::uint32_t chunk, package::PackageFault fault) {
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

package::PackageFault SlotStream::NotChecked(const std::string& why) {
  report_.notChecked = why;
  report_.fault = "not checked: " + why;
  return package::PackageFault::kNotChecked;
}

package::PackageFault SlotStream::NamesOverLimit() {
  return NotChecked("its entry table and names are larger than inspect's limit of " +
                    std::to_string(kKeptLimit >> 20) + " MiB");
}

std::string SlotStream::ContentDetail(package::PackageFault fault) const {
  const std::uint32_t files = report_.layout.header.fileCount;
  if (fault == package::PackageFault::kContentMismatch) {
    package::EntryRecord e{};
    const std::uint32_t entry = content().FirstMismatch();
    std::string name = "entry " + std::to_string(entry);
    if (package::ReadEntry(Table(), entry, e)) {
      // Its zero byte lies inside the window: the entry table's checks passed.
      name += " (" + std::string(reinterpret_cast<const char*>(NameWindow(e).data())) + ")";
    }
    return std::string(package::PackageFaultName(fault)) + ": " + name;
  }
  if (content().CheckedFiles() == 0) return "none: file contents are not verified";
  return "CRC-32 of " + std::to_string(content().CheckedFiles()) + " of " + std::to_string(files) +
         " files";
}

void SlotStream::ProgressTap::Start(const char* sectionName, std::uint32_t total) {
  if (progress_ == nullptr) return;
  sectionName_ = sectionName;
  total_ = total;
}

bool SlotStream::ProgressTap::Take(const std::uint8_t*, std::size_t) {
  if (total_ == 0) return true;
  const auto percent = static_cast<unsigned>(stream_.position() * 100 / total_);
  if (shown_ && percent == lastPercent_) return true;
  lastPercent_ = percent;
  shown_ = true;
  progress_->Show(sectionName_, percent);
  return true;
}

void SlotStream::ProgressTap::Clear() {
  if (!shown_) return;
  progress_->Clear(sectionName_);
  shown_ = false;
}

}  // namespace slotreport
