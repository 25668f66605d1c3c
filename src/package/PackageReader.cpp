#include "package/PackageReader.h"

#include <memory>
#include <new>

#include "platform/platform.h"

namespace package {

namespace {

// The verdict on one decoded chunk.
PackageFault ChunkVerdict(const platform::Result& decoded, std::size_t produced,
                          std::uint32_t unpackedSize) {
  if (decoded.code() == platform::kErrorNotEnoughMemory) return PackageFault::kNoMemory;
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

// The pure check's holder: the whole stream in a buffer of its own, the chunks decoded one
// after the other on the calling thread.
class SequentialStream : public StreamHolder {
 public:
  explicit SequentialStream(std::uint32_t decodeLimit) : decodeLimit_(decodeLimit) {}
  PackageFault Reserve(const PackageReader& reader) override {
    header_ = reader.layout().header;
    const std::uint32_t total = header_.unpackedTotal;
    if (total > decodeLimit_) return PackageFault::kBufferTooLarge;
    // One byte more, so that an empty stream still has an address.
    buffer_.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(total) + 1]());
    if (!buffer_) return PackageFault::kBufferTooLarge;
    stream_ = platform::ByteView(buffer_.get(), total);
    return PackageFault::kNone;
  }
  void DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) override {
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      faults[k] =
          reader.DecodeChunk(k, buffer_.get() + reader.layout().chunkStart[k], HeapAllocator());
      if (faults[k] != PackageFault::kNone) return;
    }
  }
  PackageFault CheckContent(const PackageReader& reader) override {
    ContentCheck content;
    const PackageFault prepared = reader.PrepareContent(content, Table());
    if (prepared != PackageFault::kNone) return prepared;
    for (std::uint32_t k = 0; k < kChunkCount; ++k) {
      const std::uint32_t start = reader.layout().chunkStart[k];
      content.Feed(k, start, buffer_.get() + start, reader.layout().chunks[k].unpackedSize);
    }
    return content.Verify();
  }
  platform::ByteView Table() const override { return WholeStreamSource(stream_, header_).Table(); }
  platform::ByteView NameWindow(const EntryRecord& entry) const override {
    return WholeStreamSource(stream_, header_).NameWindow(entry);
  }

 private:
  std::uint32_t decodeLimit_;
  PackageHeader header_{};
  std::unique_ptr<std::uint8_t[]> buffer_;
  platform::ByteView stream_;
};

}  // namespace

PackageFault PackageReader::CheckLayout() {
  if (!ReadHeader(package_, layout_.header) || package_.size() < kPrefixSize) {
    return PackageFault::kTooSmall;
  }
  std::uint64_t total = 0;
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    ChunkRecord& chunk = layout_.chunks[k];
    if (!ReadChunkRecord(package_, k, chunk)) return PackageFault::kTooSmall;
    if (!package_.Has(chunk.packedOffset, chunk.packedSize)) {
      return PackageFault::kChunkOutOfBounds;
    }
    if (chunk.packedSize < 5) return PackageFault::kChunkTooShort;
    if (chunk.propsSize != kPropsSize) return PackageFault::kBadPropsSize;
    if (chunk.props[0] >= kPropsByteLimit) return PackageFault::kBadPropsByte;
    layout_.chunkStart[k] = static_cast<std::uint32_t>(total);  // total <= 2^32 - 1 here
    total += chunk.unpackedSize;
    if (total > 0xFFFFFFFFull) return PackageFault::kTotalMismatch;
  }
  const PackageHeader& header = layout_.header;
  if (total != header.unpackedTotal) return PackageFault::kTotalMismatch;
  // The engine's buffer holds the 136-byte prefix in front of the stream; its size must not
  // wrap in 32 bits nor in the platform's size type.
  const std::uint64_t bufferSize = static_cast<std::uint64_t>(header.unpackedTotal) + kPrefixSize;
  if (bufferSize > 0xFFFFFFFFull || bufferSize > static_cast<std::size_t>(-1)) {
    return PackageFault::kBufferTooLarge;
  }
  if (static_cast<std::uint64_t>(header.entryCount) * kEntrySize > header.unpackedTotal) {
    return PackageFault::kTableTooLarge;
  }
  if (header.fileCount > header.entryCount) return PackageFault::kFileCountTooHigh;
  return PackageFault::kNone;
}

PackageFault PackageReader::Read(StreamHolder& holder) {
  PackageFault fault = CheckLayout();
  holder.Checked(ReadStep::kLayout, 0, fault);
  if (fault != PackageFault::kNone) return fault;
  fault = holder.Reserve(*this);
  if (fault != PackageFault::kNone) return fault;
  PackageFault faults[kChunkCount];
  for (PackageFault& f : faults) f = PackageFault::kNotChecked;
  holder.DecodeChunks(*this, faults);
  // Nothing is trusted unless every chunk decoded whole; the first in chunk order decides.
  for (std::uint32_t k = 0; k < kChunkCount; ++k) {
    holder.Checked(ReadStep::kChunk, k, faults[k]);
    if (faults[k] != PackageFault::kNone) return faults[k];
  }
  fault = CheckEntries(layout_.header, holder, targetLength_, longestName_);
  holder.Checked(ReadStep::kEntryTable, 0, fault);
  if (fault != PackageFault::kNone) return fault;
  fault = holder.CheckContent(*this);
  holder.Checked(ReadStep::kContent, 0, fault);
  return fault;
}

PackageFault PackageReader::PrepareContent(ContentCheck& content, platform::ByteView table) const {
  return content.Prepare(table, layout_.header.entryCount, layout_.chunkStart,
                         layout_.header.unpackedTotal);
}

platform::ByteView PackageReader::Props(std::uint32_t k) const {
  return platform::ByteView(layout_.chunks[k].props, layout_.chunks[k].propsSize);
}

platform::ByteView PackageReader::Packed(std::uint32_t k) const {
  platform::ByteView packed;
  const ChunkRecord& chunk = layout_.chunks[k];
  // Checked with the layout; an empty view fails the decoding if it ever is not.
  if (!package_.Slice(chunk.packedOffset, chunk.packedSize, packed)) return platform::ByteView();
  return packed;
}

PackageFault PackageReader::DecodeChunk(std::uint32_t k, std::uint8_t* destination,
                                        const LzmaAllocator& allocator) const {
  if (k >= kChunkCount) return PackageFault::kChunkDecodeFailed;
  const std::uint32_t size = layout_.chunks[k].unpackedSize;
  std::size_t produced = 0;
  const platform::Result decoded =
      LzmaDecodeWhole(Packed(k), Props(k), destination, size, produced, allocator);
  return ChunkVerdict(decoded, produced, size);
}

std::uint64_t PackageReader::WindowSize(std::uint32_t k) const {
  return k < kChunkCount ? LzmaWindowSize(Props(k), layout_.chunks[k].unpackedSize) : 1;
}

PackageFault PackageReader::DecodeChunkInPieces(std::uint32_t k, DecodedBytes sink, void* context,
                                                const LzmaAllocator& allocator) const {
  if (k >= kChunkCount) return PackageFault::kChunkDecodeFailed;
  const std::uint32_t size = layout_.chunks[k].unpackedSize;
  std::size_t produced = 0;
  const platform::Result decoded =
      LzmaDecodePieces(Packed(k), Props(k), size, sink, context, produced, allocator);
  return ChunkVerdict(decoded, produced, size);
}

PackageFault CheckEntries(const PackageHeader& header, const EntrySource& source,
                          std::size_t targetLength, std::uint32_t& longestName) {
  longestName = 0;
  EntryTableCheck check(header, header.unpackedTotal, targetLength);
  PackageFault fault = check.Start();
  if (fault != PackageFault::kNone) return fault;
  const platform::ByteView table = source.Table();
  for (std::uint32_t i = 0; i < header.entryCount; ++i) {
    EntryRecord entry{};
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
  whole.unpackedTotal =
      stream.size() < 0xFFFFFFFFu ? static_cast<std::uint32_t>(stream.size()) : 0xFFFFFFFFu;
  const WholeStreamSource source(platform::ByteView(stream.data(), whole.unpackedTotal), whole);
  return CheckEntries(whole, source, targetLength, longestName);
}

PackageFault DiagnosePackage(platform::ByteView package, std::uint32_t decodeLimit,
                             std::size_t targetLength) {
  PackageReader reader(package, targetLength);
  SequentialStream stream(decodeLimit);
  return reader.Read(stream);
}

platform::Result CheckPackage(platform::ByteView package, std::uint32_t decodeLimit,
                              std::size_t targetLength) {
  return FaultResult(DiagnosePackage(package, decodeLimit, targetLength));
}

platform::Result FaultResult(PackageFault fault) {
  if (fault == PackageFault::kNone) return platform::Success();
  if (fault == PackageFault::kNoMemory) {
    return platform::Result::Failure(platform::kErrorNotEnoughMemory, PackageFaultName(fault));
  }
  // Damage to the compressed bytes rather than a package that breaks the format.
  if (fault == PackageFault::kChunkShort || fault == PackageFault::kChunkUnclean ||
      fault == PackageFault::kContentMismatch) {
    return platform::Result::Failure(platform::kErrorCrc, PackageFaultName(fault));
  }
  return platform::Result::Failure(platform::kErrorInvalidData, PackageFaultName(fault));
}

}  // namespace package
