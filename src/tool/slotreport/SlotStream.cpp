#include "slotreport/SlotStream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "package/PackageCheck.h"

namespace slotreport {

bool FarBeyondUnpacked(const SlotReport& r) {
  return r.diskBytes > 2 * static_cast<std::uint64_t>(r.layout.header.unpackedTotal) &&
         r.diskBytes > (1u << 20);
}

package::PackageFault SlotStream::Reserve(const package::PackageReader& reader) {
  reader_ = &reader;
  report_.layout = reader.layout();
  const package::PackageHeader& header = reader.layout().header;
  total_ = header.unpackedTotal;
  entryCount_ = header.entryCount;
  tableBytes_ = static_cast<std::uint64_t>(header.entryCount) * package::kEntrySize;
  // Every file may carry a check; their state counts toward the kept bytes.
  stateBytes_ = package::ContentCheck::StateBytes(header.fileCount);
  showProgress_ = progress_ != nullptr && header.unpackedTotal != 0;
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

void SlotStream::DecodeChunks(const package::PackageReader& reader,
                              package::PackageFault (&faults)[package::kChunkCount]) {
  for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
    chunk_ = k;
    const std::uint64_t window = reader.WindowSize(k);
    if (window > kWindowLimit) {
      faults[k] = NotChecked("chunk " + std::to_string(k) + " needs a decoding window of " +
                             std::to_string(window >> 20) + " MiB, beyond inspect's limit of " +
                             std::to_string(kWindowLimit >> 20) + " MiB");
      return;
    }
    faults[k] = reader.DecodeChunkInPieces(k, &SlotStream::Take, this, package::HeapAllocator());
    ClearProgress();
    if (overLimit_) faults[k] = NamesOverLimit();
    if (faults[k] != package::PackageFault::kNone) return;
  }
}

package::PackageFault SlotStream::CheckContent(const package::PackageReader& reader) {
  if (!contentReady_) PrepareContent(reader);
  if (contentFault_ != package::PackageFault::kNone) return contentFault_;
  const package::PackageFault fault = content_.Verify();
  report_.checkedFiles = content_.CheckedFiles();
  report_.contentVerified = fault == package::PackageFault::kNone;
  return fault;
}

platform::ByteView SlotStream::Table() const {
  return platform::ByteView(table_.data(), table_.size());
}

platform::ByteView SlotStream::NameWindow(const package::EntryRecord& entry) const {
  const std::uint32_t offset = entry.nameOffset;
  auto it = std::upper_bound(windows_.begin(), windows_.end(), offset,
                             [](std::uint64_t o, const Window& w) { return o < w.end; });
  if (it == windows_.end() || offset < it->start) return platform::ByteView();
  return platform::ByteView(names_.data() + it->kept + (offset - it->start),
                            static_cast<std::size_t>(it->end - offset));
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

void SlotStream::ClearProgress() {
  if (!shown_) return;
  progress_->Clear(report_.slot->sectionName);
  shown_ = false;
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

void SlotStream::PrepareContent(const package::PackageReader& reader) {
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

void SlotStream::FeedContent(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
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

bool SlotStream::Take(void* context, const std::uint8_t* data, std::size_t size) {
  return static_cast<SlotStream*>(context)->Keep(data, size);
}

bool SlotStream::Keep(const std::uint8_t* data, std::size_t size) {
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

bool SlotStream::PrepareNames() {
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

void SlotStream::CopyNames(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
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

void SlotStream::ShowProgress() {
  if (!showProgress_) return;
  const auto percent = static_cast<unsigned>(position_ * 100 / total_);
  if (shown_ && percent == lastPercent_) return;
  lastPercent_ = percent;
  shown_ = true;
  progress_->Show(report_.slot->sectionName, percent);
}

}  // namespace slotreport
