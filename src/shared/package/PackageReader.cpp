/*
 * Reads a package from a byte source and returns a fault as the verdict. Read checks the layout,
 * decodes the chunks through a StreamHolder, then judges the entry table and the file contents.
 * ReadStructureFirst puts a pass in front that decodes just enough to fill a StructureCapture with
 * the table and the names, so that entries are judged before the full decode. SequentialStream is
 * a holder that keeps only that structure and passes the other bytes to the content check as they
 * go by. In both orders a chunk fault outranks a table fault.
 */
#include "package/PackageReader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"

namespace package {

namespace {

// The verdict on one decoded chunk.
PackageFault ChunkVerdict(const platform::Result& decoded, std::size_t produced,
                          std::uint32_t unpackedSize) {
  if (decoded.code() == platform::kErrorNotEnoughMemory) return PackageFault::kNoMemory;
  // This code covers two cases, told apart by the output. With 100 bytes recorded, 60 produced
  // means the chunk ran short; all 100 produced means it did not end properly after them.
  if (decoded.code() == platform::kErrorCrc) {
    return produced < unpackedSize ? PackageFault::kChunkShort : PackageFault::kChunkUnclean;
  }
  if (!decoded) return PackageFault::kChunkDecodeFailed;
  if (produced != unpackedSize) return PackageFault::kChunkShort;
  return PackageFault::kNone;
}

}  // namespace

platform::ByteView EntryTableIn(platform::ByteView stream, const PackageHeader& header) {
  platform::ByteView table;
  // When the table does not fit, the result is an empty view, on which ReadEntry fails for any
  // index.
  if (!stream.Slice(0, static_cast<std::size_t>(header.entryCount) * kEntrySize, table)) {
    return platform::ByteView();
  }
  return table;
}

namespace {

// A whole unpacked stream: its table and names are where the entries say.
class WholeStreamSource : public EntrySource {
 public:
  WholeStreamSource(platform::ByteView stream, const PackageHeader& header)
      : stream_(stream), header_(header) {}
  platform::ByteView Table() const override { return EntryTableIn(stream_, header_); }
  platform::ByteView NameWindow(const EntryRecord& entry) const override {
    // The cast loses nothing: CheckEntryTable, which builds this source, cuts the stream to at
    // most 0xFFFFFFFF bytes.
    const auto total = static_cast<std::uint32_t>(stream_.size());
    platform::ByteView name;
    if (!stream_.Slice(entry.nameOffset, EntryTableCheck::NameWindow(entry, total), name)) {
      return platform::ByteView();
    }
    return name;
  }

 private:
  platform::ByteView stream_;
  PackageHeader header_;
};

}  // namespace

PackageFault SequentialStream::Reserve(const PackageReader& reader) {
  // Points into the reader, which must therefore outlive the use of this stream.
  layout_ = &reader.layout();
  if (layout_->header.unpackedTotal > decodeLimit_) return PackageFault::kBufferTooLarge;
  // A table larger than the stream is the table check's to refuse.
  if (static_cast<std::uint64_t>(layout_->header.entryCount) * kEntrySize >
      layout_->header.unpackedTotal) {
    // From here on Take stores nothing, and Table and NameWindow answer with empty views.
    broken_ = true;
    return PackageFault::kNone;
  }
  const PackageFault started = capture_.Start(layout_->header, structureLimit_);
  if (started != PackageFault::kNone) return started;
  // Only an empty table is whole before any byte has been decoded; in other cases Take prepares
  // the content check when the table completes.
  if (capture_.TableWhole()) PrepareContent(reader);
  return PackageFault::kNone;
}

void SequentialStream::DecodeChunks(const PackageReader& reader,
                                    PackageFault (&faults)[kChunkCount]) {
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    faults[k] = DecodeNext(reader, k, nullptr);
    // The chunks behind a fault keep the kNotChecked that DecodeAll wrote, which does no harm
    // because DecodeAll returns at the first fault.
    if (faults[k] != PackageFault::kNone) return;
  }
}

PackageFault SequentialStream::DecodeNext(const PackageReader& reader, std::uint32_t k,
                                          const DecodedSink* tap) {
  chunk_ = k;
  position_ = layout_->chunkStart[k];
  reader_ = &reader;
  tap_ = tap;
  fault_ = PackageFault::kNone;
  const PackageFault fault = reader.DecodeChunkInPieces(k, DecodedSink(*this), HeapAllocator());
  // When Take stops the decoder over a capture fault, the decoder reports a plain failure; fault_
  // holds the real cause, such as kNoMemory. A refusal by the tap leaves fault_ at kNone, so the
  // decoder's own verdict stands.
  if (fault == PackageFault::kChunkDecodeFailed && fault_ != PackageFault::kNone) return fault_;
  return fault;
}

PackageFault SequentialStream::CheckContent(const PackageReader& reader) {
  if (!contentReady_) PrepareContent(reader);
  if (contentFault_ != PackageFault::kNone) return contentFault_;
  return content_.Verify();
}

platform::ByteView SequentialStream::Table() const {
  return broken_ ? platform::ByteView() : capture_.Table();
}

platform::ByteView SequentialStream::NameWindow(const EntryRecord& entry) const {
  return broken_ ? platform::ByteView() : capture_.NameWindow(entry);
}

bool SequentialStream::Take(const std::uint8_t* data, std::size_t size) {
  const std::uint64_t at = position_;
  position_ += size;
  if (!broken_) {
    // Remembered before the capture takes the piece, to recognise the one piece that completes the
    // table.
    const bool wasWhole = capture_.TableWhole();
    fault_ = capture_.Take(at, data, size);
    if (fault_ != PackageFault::kNone) return false;
    std::uint64_t from = at;
    if (!wasWhole && capture_.TableWhole()) {
      // The bytes that went by before are the table's own, kept.
      PrepareContent(*reader_);
      // PrepareContent has just fed the whole table, including its part of this piece. With a
      // table of 240 bytes and a piece covering 200 to 300, the content check now gets 240 to 300;
      // starting at 200 would feed 40 bytes twice.
      from = std::max<std::uint64_t>(at, Table().size());
    }
    if (contentReady_ && from < position_) {
      content_.Feed(chunk_, from, data + (from - at), static_cast<std::size_t>(position_ - from));
    }
  }
  // The tap sees the whole piece, table bytes included, but only after the capture has accepted
  // it.
  return tap_ == nullptr || (*tap_)(data, size);
}

// Sets up the content check, which needs the whole table, and then feeds it the table's own bytes,
// split by chunk because Feed is called per chunk. With chunks starting at 0 and 100 and a table
// of 150 bytes, the first gets 0 to 100 and the second 100 to 150.
void SequentialStream::PrepareContent(const PackageReader& reader) {
  contentReady_ = true;
  contentFault_ = reader.PrepareContent(content_, Table());
  const platform::ByteView table = Table();
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    const std::uint64_t start = layout_->chunkStart[k];
    const std::uint64_t end =
        std::min<std::uint64_t>(start + layout_->chunks[k].unpackedSize, table.size());
    if (start < end) {
      content_.Feed(k, start, table.data() + start, static_cast<std::size_t>(end - start));
    }
  }
}

PackageFault StructureCapture::Start(const PackageHeader& header, std::uint32_t limit) {
  header_ = header;
  limit_ = limit;
  tableBytes_ = static_cast<std::uint64_t>(header.entryCount) * kEntrySize;
  if (tableBytes_ > limit_) return PackageFault::kBufferTooLarge;
  // The extra byte keeps the array from having size zero when there are no entries.
  table_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(tableBytes_) + 1]);
  if (!table_) return PackageFault::kNoMemory;
  // An unpacked stream without bytes never calls Take, so an empty table has to be completed here.
  if (tableBytes_ == 0) return PrepareNames();
  return PackageFault::kNone;
}

PackageFault StructureCapture::Take(std::uint64_t offset, const std::uint8_t* data,
                                    std::size_t size) {
  const std::uint64_t end = offset + size;
  if (!tableWhole_) {
    // Pieces must arrive in stream order without gaps: reaching the table's end is taken as proof
    // that all bytes before it were stored.
    if (offset < tableBytes_) {
      const std::uint64_t n = std::min<std::uint64_t>(end, tableBytes_) - offset;
      std::memcpy(table_.get() + offset, data, static_cast<std::size_t>(n));
    }
    if (end < tableBytes_) return PackageFault::kNone;
    const PackageFault prepared = PrepareNames();
    if (prepared != PackageFault::kNone) return prepared;
  }
  // The piece that completes the table may also hold names behind it, so it goes through here too.
  // Name bytes inside the table are then written twice with the same values.
  CopyNames(offset, data, size);
  return PackageFault::kNone;
}

// Once the table is whole: the windows that the entry checks read, merged; their bytes
// inside the table come from it, the rest as the stream goes by.
PackageFault StructureCapture::PrepareNames() {
  tableWhole_ = true;
  const platform::ByteView table = Table();
  const std::uint32_t count = header_.entryCount;
  std::unique_ptr<Window[]> spans(new (std::nothrow) Window[count + 1u]);
  if (!spans) return PackageFault::kNoMemory;
  std::size_t n = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    EntryRecord e{};
    if (!ReadEntry(table, i, e)) break;
    const std::uint32_t window = EntryTableCheck::NameWindow(e, header_.unpackedTotal);
    // A window of 0 means that the name starts outside the stream. It is left out here, and
    // EntryTableCheck::Next reports it.
    if (window != 0) spans[n++] = Window{e.nameOffset, std::uint64_t{e.nameOffset} + window, 0};
  }
  std::sort(spans.get(), spans.get() + n,
            [](const Window& a, const Window& b) { return a.start < b.start; });
  std::uint64_t kept = 0;
  windowCount_ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    Window& last = spans[windowCount_ == 0 ? 0 : windowCount_ - 1];
    // Merges in place; windowCount_ never passes i, so no unread span is overwritten. Windows
    // 10-50, 40-70, 70-80 and 100-120 become 10-80, kept at 0, and 100-120, kept at 70, which
    // makes 90 bytes in all. Touching windows merge as well.
    if (windowCount_ != 0 && spans[i].start <= last.end) {
      const std::uint64_t grow = spans[i].end > last.end ? spans[i].end - last.end : 0;
      last.end += grow;
      kept += grow;
    } else {
      spans[windowCount_] = Window{spans[i].start, spans[i].end, kept};
      kept += spans[i].end - spans[i].start;
      ++windowCount_;
    }
    // The limit covers table and names together and is tested before the name buffer is allocated.
    if (kept + tableBytes_ > limit_) return PackageFault::kBufferTooLarge;
  }
  windows_ = std::move(spans);
  namesBytes_ = kept;
  names_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(kept) + 1]);
  if (!names_) return PackageFault::kNoMemory;
  // Names may lie inside the table, whose bytes have already gone by; they are fetched from the
  // stored copy.
  CopyNames(0, table_.get(), static_cast<std::size_t>(tableBytes_));
  return PackageFault::kNone;
}

void StructureCapture::CopyNames(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
  const std::uint64_t end = at + size;
  const Window* begin = windows_.get();
  const Window* stop = begin + windowCount_;
  // The merged windows are sorted and do not overlap, so their ends ascend too, and this finds the
  // first one reaching beyond `at`. With windows 10-80 and 100-120, a piece from 60 to 110
  // supplies 60 to 80 and 100 to 110.
  const Window* it =
      std::upper_bound(begin, stop, at, [](std::uint64_t o, const Window& w) { return o < w.end; });
  for (; it != stop && it->start < end; ++it) {
    const std::uint64_t from = std::max(at, it->start);
    const std::uint64_t to = std::min(end, it->end);
    std::memcpy(names_.get() + it->kept + (from - it->start), data + (from - at),
                static_cast<std::size_t>(to - from));
  }
}

// The end of the last needed byte within [from, to), or `from` when none is needed. With windows
// 10-80 and 100-120, the range 90 to 110 gives 110, and 80 to 100 gives 80, meaning nothing.
// Before the table is whole the windows are unknown, so the whole range counts as needed.
std::uint64_t StructureCapture::NeededEnd(std::uint64_t from, std::uint64_t to) const {
  std::uint64_t needed = from;
  if (!tableWhole_) return to;
  for (std::size_t i = 0; i < windowCount_; ++i) {
    const Window& w = windows_[i];
    if (w.start < to && w.end > from) needed = std::max(needed, std::min(w.end, to));
  }
  return needed;
}

bool StructureCapture::PlanKeep(std::uint32_t k, std::uint32_t size) {
  kept_.reset();
  keptChunk_ = kChunkCount;
  const std::uint64_t structure = tableBytes_ + namesBytes_;
  // Structure and kept chunk share one reserve. The structure is compared first so that the
  // subtraction cannot wrap.
  if (!tableWhole_ || size == 0 || structure > keptReserve_ || size > keptReserve_ - structure) {
    return false;
  }
  kept_.reset(new (std::nothrow) std::uint8_t[size]);
  if (!kept_) return false;  // decoded twice instead
  keptChunk_ = k;
  return true;
}

platform::ByteView StructureCapture::Table() const {
  if (!tableWhole_) return platform::ByteView();
  return platform::ByteView(table_.get(), static_cast<std::size_t>(tableBytes_));
}

// The kept bytes from the entry's nameOffset to the end of their merged window, which
// holds the whole name window of the table's checks.
platform::ByteView StructureCapture::NameWindow(const EntryRecord& entry) const {
  if (!tableWhole_) return platform::ByteView();
  const std::uint32_t offset = entry.nameOffset;
  const Window* begin = windows_.get();
  const Window* stop = begin + windowCount_;
  const Window* it = std::upper_bound(begin, stop, std::uint64_t{offset},
                                      [](std::uint64_t o, const Window& w) { return o < w.end; });
  // No window holds this offset, as happens for a name outside the stream. Next finds that fault
  // from the offset before it looks at the view.
  if (it == stop || offset < it->start) return platform::ByteView();
  return platform::ByteView(names_.get() + it->kept + (offset - it->start),
                            static_cast<std::size_t>(it->end - offset));
}

PackageFault PackageReader::CheckLayout() {
  const std::uint64_t size = source_->Size();
  if (size < kPrefixSize) return PackageFault::kTooSmall;
  std::uint8_t prefix[kPrefixSize];
  const platform::Result read = source_->ReadAt(0, prefix, kPrefixSize);
  if (!read) {
    // Saved because the fault alone does not say why the source failed; ReadError hands the code
    // out.
    layoutReadError_ = read.code();
    return PackageFault::kReadFailed;
  }
  const platform::ByteView view(prefix, kPrefixSize);
  if (!ReadHeader(view, layout_.header)) return PackageFault::kTooSmall;
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    ChunkRecord& chunk = layout_.chunks[k];
    if (!ReadChunkRecord(view, k, chunk)) return PackageFault::kTooSmall;
    // Summed in 64 bits: an offset of 0xFFFFFFF0 with a size of 0x20 would wrap to 0x10 in 32 bits
    // and seem to fit.
    if (std::uint64_t{chunk.packedOffset} + chunk.packedSize > size) {
      return PackageFault::kChunkOutOfBounds;
    }
    if (chunk.packedSize < 5) return PackageFault::kChunkTooShort;
    if (chunk.propsSize != kPropsSize) return PackageFault::kBadPropsSize;
    if (chunk.props[0] >= kPropsByteLimit) return PackageFault::kBadPropsByte;
    layout_.chunkStart[k] = static_cast<std::uint32_t>(total);  // total <= 2^32 - 1 here
    total += chunk.unpackedSize;
    // Tested after each addition, so the running total still fits 32 bits when it becomes the next
    // chunk's start.
    if (total > 0xFFFFFFFFull) return PackageFault::kTotalMismatch;
  }
  const PackageHeader& header = layout_.header;
  if (total != header.unpackedTotal) return PackageFault::kTotalMismatch;
  // The stream and the 136-byte prefix must fit 32 bits, as they did when the stream was
  // held whole, so that every reader judges alike.
  const std::uint64_t bufferSize = static_cast<std::uint64_t>(header.unpackedTotal) + kPrefixSize;
  if (bufferSize > 0xFFFFFFFFull) return PackageFault::kBufferTooLarge;
  if (static_cast<std::uint64_t>(header.entryCount) * kEntrySize > header.unpackedTotal) {
    return PackageFault::kTableTooLarge;
  }
  if (header.fileCount > header.entryCount) return PackageFault::kFileCountTooHigh;
  return PackageFault::kNone;
}

// Every chunk through the holder. Nothing is trusted unless every chunk decoded whole; the
// first fault in chunk order decides.
PackageFault PackageReader::DecodeAll(StreamHolder& holder) const {
  PackageFault faults[kChunkCount];
  // Filled in beforehand so that a chunk the holder passes over cannot count as sound.
  for (PackageFault& f : faults) f = PackageFault::kNotChecked;
  holder.DecodeChunks(*this, faults);
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    holder.Checked(ReadStep::kChunk, k, faults[k]);
    if (faults[k] != PackageFault::kNone) return faults[k];
  }
  return PackageFault::kNone;
}

PackageFault PackageReader::Read(StreamHolder& holder) {
  PackageFault fault = CheckLayout();
  holder.Checked(ReadStep::kLayout, 0, fault);
  if (fault != PackageFault::kNone) return fault;
  // Runs after the layout check because the holder sizes its memory from the header, and before
  // decoding because the bytes need somewhere to go.
  fault = holder.Reserve(*this);
  if (fault != PackageFault::kNone) return fault;
  fault = DecodeAll(holder);
  if (fault != PackageFault::kNone) return fault;
  fault = CheckEntries(layout_.header, holder, targetLength_, longestName_);
  holder.Checked(ReadStep::kEntryTable, 0, fault);
  if (fault != PackageFault::kNone) return fault;
  fault = holder.CheckContent(*this);
  holder.Checked(ReadStep::kContent, 0, fault);
  return fault;
}

namespace {

// The structure pass's sink: the bytes go to the capture until what it needs from the
// chunk has gone by.
// A chunk that is kept is decoded to its end.
class CaptureRun {
 public:
  CaptureRun(StructureCapture& capture, std::uint64_t position, std::uint64_t chunkEnd)
      : capture_(capture), position_(position), chunkEnd_(chunkEnd) {}
  bool Take(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t at = position_;
    position_ += size;
    fault = capture_.Take(at, data, size);
    if (fault != PackageFault::kNone) return false;
    // Nothing after this point of the chunk is needed, so false stops the decoder. `done` marks
    // that as intended, since the decoder cannot tell it from a failure. A chunk being kept has
    // `whole` set and runs on.
    if (!whole && capture_.TableWhole() && capture_.NeededEnd(position_, chunkEnd_) <= position_) {
      done = true;
      return false;
    }
    return true;
  }

  bool whole = false;
  PackageFault fault = PackageFault::kNone;
  bool done = false;

 private:
  StructureCapture& capture_;
  std::uint64_t position_;
  std::uint64_t chunkEnd_;
};

}  // namespace

// Once the table is whole: the chunks from `from` on that the pass still needs, the last
// of them kept when it fits, and the holder told.
void PackageReader::StartAhead(const StructurePass& pass, std::uint32_t from) const {
  StructureCapture& capture = pass.capture;
  bool needed[kChunkCount] = {};
  std::uint32_t last = kChunkCount;
  for (std::uint32_t k = from; k < kChunkCount; ++k) {
    const std::uint64_t start = layout_.chunkStart[k];
    if (capture.NeededEnd(start, start + layout_.chunks[k].unpackedSize) > start) {
      needed[k] = true;
      last = k;
    }
  }
  // The result can be ignored: when keeping fails, KeptChunk stays at kChunkCount, matches no
  // chunk, and this one is decoded in pieces like the others.
  if (last != kChunkCount) capture.PlanKeep(last, layout_.chunks[last].unpackedSize);
  pass.ahead.RunAhead(*this, needed);
}

PackageFault PackageReader::CaptureStructure(const StructurePass& pass) {
  StructureCapture& capture = pass.capture;
  PackageFault fault = capture.Start(layout_.header);
  // Even a capture that cannot start must not hide a damaged chunk, so the chunks are decoded for
  // their verdict before this fault is returned.
  if (fault != PackageFault::kNone) return EarlierChunkFault(pass, kChunkCount, fault);
  bool started = false;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    // Runs once, before the first chunk that follows the table's completion. Earlier there are no
    // windows to tell which chunks are needed.
    if (capture.TableWhole() && !started) {
      StartAhead(pass, k);
      started = true;
    }
    const std::uint64_t start = layout_.chunkStart[k];
    const std::uint64_t end = start + layout_.chunks[k].unpackedSize;
    // Until the table is whole every chunk is needed from its start; then only those that
    // hold part of a name window, each up to its last needed byte.
    if (capture.TableWhole() && capture.NeededEnd(start, end) <= start) continue;
    CaptureRun run(capture, start, end);
    run.whole = k == capture.KeptChunk();
    fault = run.whole ? DecodeChunkInto(k, capture.KeptRoom(), DecodedSink(run), HeapAllocator())
                      : DecodeChunkInPieces(k, DecodedSink(run), HeapAllocator());
    if (run.whole && fault != PackageFault::kNone) capture.TakeKept();  // dropped
    // The bit is set only for a chunk that decoded in full; one stopped early stays open, and
    // EarlierChunkFault decodes it again if a verdict depends on it.
    if (fault == PackageFault::kNone) soundChunks_ |= 1u << k;          // decoded to its end
    // Tested before the decoder's verdict, which shows just that the sink stopped it. The next
    // test likewise keeps an intended stop from counting as a damaged chunk.
    if (run.fault != PackageFault::kNone) {
      return EarlierChunkFault(pass, kChunkCount, run.fault);
    }
    if (run.done) continue;
    if (fault != PackageFault::kNone) {
      // Chunks before k may have been left early with a fault in their unread part; the first
      // fault in chunk order is the verdict, so those are finished before k is blamed.
      const PackageFault earlier = EarlierChunkFault(pass, k, PackageFault::kNone);
      if (earlier != PackageFault::kNone) return earlier;
      pass.holder.Checked(ReadStep::kChunk, k, fault);
      return fault;
    }
  }
  // When the last chunk completes the table, the loop ends before its own call. The holder is
  // still told, with no chunk marked as needed.
  if (!started && capture.TableWhole()) StartAhead(pass, kChunkCount);
  return PackageFault::kNone;
}

namespace {

// A sink that accepts everything, used to decode a chunk to its end for the verdict alone.
struct Discard {
  bool Take(const std::uint8_t*, std::size_t) { return true; }
};

}  // namespace

// Read judges every chunk before the entry table: when the structure pass fails, a fault
// of an earlier chunk (of any chunk, for a table fault) is the verdict, as it is there.
// Only the chunks that the pass left before their end (or never reached) are decoded for
// it; those it decoded whole were judged sound then.
PackageFault PackageReader::EarlierChunkFault(const StructurePass& pass, std::uint32_t chunks,
                                              PackageFault otherwise) const {
  pass.ahead.StopAhead();
  // Running out of memory says nothing about the package, so no chunk is decoded to look for
  // another verdict.
  if (otherwise == PackageFault::kNoMemory) return otherwise;
  for (std::uint32_t k = 0; k < chunks; ++k) {
    // The shift binds tighter than the mask: this reads bit k, set when the structure pass decoded
    // chunk k to its end.
    if ((soundChunks_ >> k & 1u) != 0) continue;
    Discard discard;
    const PackageFault fault = DecodeChunkInPieces(k, DecodedSink(discard), HeapAllocator());
    if (fault != PackageFault::kNone) {
      pass.holder.Checked(ReadStep::kChunk, k, fault);
      return fault;
    }
  }
  return otherwise;
}

PackageFault PackageReader::ReadStructureFirst(StreamHolder& holder, StructureCapture& capture,
                                               RunAheadHolder& ahead) {
  const StructurePass pass{holder, capture, ahead};
  PackageFault fault = CheckLayout();
  holder.Checked(ReadStep::kLayout, 0, fault);
  if (fault != PackageFault::kNone) return fault;
  fault = holder.Reserve(*this);
  if (fault != PackageFault::kNone) return fault;
  fault = CaptureStructure(pass);
  if (fault != PackageFault::kNone) return fault;
  // The entries are read from the capture, not from the holder, whose full decode follows only if
  // they pass.
  fault = CheckEntries(layout_.header, capture, targetLength_, longestName_);
  if (fault != PackageFault::kNone) fault = EarlierChunkFault(pass, kChunkCount, fault);
  holder.Checked(ReadStep::kEntryTable, 0, fault);
  if (fault != PackageFault::kNone) return fault;
  fault = DecodeAll(holder);
  if (fault != PackageFault::kNone) return fault;
  fault = holder.CheckContent(*this);
  holder.Checked(ReadStep::kContent, 0, fault);
  return fault;
}

platform::ErrorCode PackageReader::ReadError() const {
  // The layout is read before the chunks, so its error comes first; the chunk errors follow in
  // chunk order. Zero stands for no error, and a general read fault is returned when none was
  // recorded.
  if (layoutReadError_ != 0) return layoutReadError_;
  for (const platform::ErrorCode e : chunkReadError_) {
    if (e != 0) return e;
  }
  return platform::kErrorReadFault;
}

PackageFault PackageReader::PrepareContent(ContentCheck& content, platform::ByteView table) const {
  return content.Prepare(table, layout_.header.entryCount, layout_.chunkStart,
                         layout_.header.unpackedTotal);
}

platform::ByteView PackageReader::Props(std::uint32_t k) const {
  return platform::ByteView(layout_.chunks[k].props, layout_.chunks[k].propsSize);
}

LzmaInput PackageReader::Packed(std::uint32_t k) const {
  const ChunkRecord& chunk = layout_.chunks[k];
  return LzmaInput{source_, chunk.packedOffset, chunk.packedSize};
}

PackageFault PackageReader::Verdict(std::uint32_t k, const platform::Result& decoded,
                                    std::size_t produced, bool readFailed) const {
  // Decided first, so that a failing source is not reported as a damaged chunk. The code is stored
  // by chunk for ReadError.
  if (readFailed) {
    chunkReadError_[k] = decoded.code();
    return PackageFault::kReadFailed;
  }
  return ChunkVerdict(decoded, produced, layout_.chunks[k].unpackedSize);
}

// Chunk k decoded into `destination` (whole) or through a window (null), each piece to
// `sink` when one is given.
PackageFault PackageReader::DecodeThrough(std::uint32_t k, std::uint8_t* destination,
                                          DecodedBytes sink, void* taker,
                                          const LzmaAllocator& allocator) const {
  if (k >= kChunkCount) return PackageFault::kChunkDecodeFailed;
  const std::uint32_t size = layout_.chunks[k].unpackedSize;
  std::size_t produced = 0;
  bool readFailed = false;
  const platform::Result decoded = LzmaDecodeFrom(Packed(k), Props(k), size, destination, sink,
                                                  taker, produced, readFailed, allocator);
  return Verdict(k, decoded, produced, readFailed);
}

PackageFault PackageReader::DecodeChunk(std::uint32_t k, std::uint8_t* destination,
                                        const LzmaAllocator& allocator) const {
  return DecodeThrough(k, destination, nullptr, nullptr, allocator);
}

std::uint64_t PackageReader::WindowSize(std::uint32_t k) const {
  return k < kChunkCount ? LzmaWindowSize(Props(k), layout_.chunks[k].unpackedSize) : 1;
}

PackageFault CheckEntries(const PackageHeader& header, const EntrySource& source,
                          std::size_t targetLength, std::uint32_t& longestName) {
  // Stays 0 unless the whole table passes, so a caller cannot take a partial length for the
  // result.
  longestName = 0;
  EntryTableCheck check(header, header.unpackedTotal, targetLength);
  PackageFault fault = check.Start();
  if (fault != PackageFault::kNone) return fault;
  const platform::ByteView table = source.Table();
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    EntryRecord entry{};
    // Also the outcome when the source has no table and supplies an empty view.
    if (!ReadEntry(table, i, entry)) return PackageFault::kTableTooLarge;
    fault = check.Next(entry, source.NameWindow(entry));
    if (fault != PackageFault::kNone) return fault;
  }
  fault = check.Finish();
  if (fault == PackageFault::kNone) longestName = check.LongestName();
  return fault;
}

PackageFault CheckEntryTable(platform::ByteView stream, const PackageHeader& header,
                             std::uint32_t& longestName, std::size_t targetLength) {
  PackageHeader whole = header;
  // The recorded total is replaced by the real size, so names and data are judged against the
  // bytes at hand. The cap keeps offsets within 32 bits.
  whole.unpackedTotal =
      stream.size() < 0xFFFFFFFFu ? static_cast<std::uint32_t>(stream.size()) : 0xFFFFFFFFu;
  const WholeStreamSource source(platform::ByteView(stream.data(), whole.unpackedTotal), whole);
  return CheckEntries(whole, source, targetLength, longestName);
}

namespace {

// The pure check's read, in one place for both of its forms.
PackageFault ReadSequentially(PackageReader& reader, std::uint32_t decodeLimit) {
  SequentialStream stream(decodeLimit);
  return reader.Read(stream);
}

}  // namespace

PackageFault DiagnosePackage(const platform::ByteSource& package, std::uint32_t decodeLimit,
                             std::size_t targetLength) {
  PackageReader reader(package, targetLength);
  return ReadSequentially(reader, decodeLimit);
}

PackageFault DiagnosePackage(platform::ByteView package, std::uint32_t decodeLimit,
                             std::size_t targetLength) {
  // The temporary source lives until the end of this full expression, and so through the whole
  // check.
  return DiagnosePackage(platform::MemorySource(package), decodeLimit, targetLength);
}

platform::Result CheckPackage(const platform::ByteSource& package, std::uint32_t decodeLimit,
                              std::size_t targetLength) {
  PackageReader reader(package, targetLength);
  const PackageFault fault = ReadSequentially(reader, decodeLimit);
  // The reader still knows the source's own error code here; FaultResult sees just the fault and
  // would return the general read error.
  if (fault == PackageFault::kReadFailed) {
    return platform::Result::Failure(reader.ReadError(), PackageFaultName(fault));
  }
  return FaultResult(fault);
}

platform::Result CheckPackage(platform::ByteView package, std::uint32_t decodeLimit,
                              std::size_t targetLength) {
  return CheckPackage(platform::MemorySource(package), decodeLimit, targetLength);
}

platform::Result FaultResult(PackageFault fault) {
  if (fault == PackageFault::kNone) return platform::Success();
  if (fault == PackageFault::kNoMemory) {
    return platform::Result::Failure(platform::kErrorNotEnoughMemory, PackageFaultName(fault));
  }
  if (fault == PackageFault::kReadFailed) {
    return platform::Result::Failure(platform::kErrorReadFault, PackageFaultName(fault));
  }
  // Damage to the compressed bytes rather than a package that breaks the format.
  if (fault == PackageFault::kChunkShort || fault == PackageFault::kChunkUnclean ||
      fault == PackageFault::kContentMismatch) {
    return platform::Result::Failure(platform::kErrorCrc, PackageFaultName(fault));
  }
  // What remains, from layout and table faults to refused names and sizes beyond a limit, is
  // reported as invalid data.
  return platform::Result::Failure(platform::kErrorInvalidData, PackageFaultName(fault));
}

}  // namespace package
