// The one reader of the package format. It runs the checks in one order: the header and
// chunk table against the package's size, each chunk's decoding (which must end cleanly
// at the chunk's size), the entry table, then the files' contents against their checks.
// The package is read through a ByteSource, the packed bytes in bounded pieces, and no
// user holds the unpacked stream whole. What differs between its users (the engine
// captures the table and names first and then decodes the five chunks at once on its
// workers straight into the files, the pure check and setupkit inspect one chunk after
// the other through one window) is a StreamHolder; the sequence and the verdicts are the
// reader's alone, so that the tool and the stub judge every package alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/ContentCheck.h"
#include "package/Lzma.h"
#include "package/PackageCheck.h"
#include "package/PackageFormat.h"
#include "platform/byte_source.h"
#include "platform/byte_view.h"
#include "platform/result.h"

namespace package {

// What the checked header and chunk table say.
struct PackageLayout {
  PackageHeader header;
  ChunkRecord chunks[kChunkCount];
  std::uint32_t chunkStart[kChunkCount];  // offset of each chunk in the unpacked stream
};

// Where the entry table's checks find the table and the names.
// The entry table at the start of a whole unpacked stream; empty when the stream is too
// short for it.
platform::ByteView EntryTableIn(platform::ByteView stream, const PackageHeader& header);

class EntrySource {
 public:
  // The entry table: the first entryCount * 24 bytes of the unpacked stream.
  virtual platform::ByteView Table() const = 0;
  // The stream's bytes from the entry's nameOffset: EntryTableCheck::NameWindow bytes.
  virtual platform::ByteView NameWindow(const EntryRecord& entry) const = 0;

 protected:
  ~EntrySource() = default;
};

enum class ReadStep { kLayout, kChunk, kEntryTable, kContent };

class PackageReader;

// Where a chunk's decoded bytes go, piece by piece in stream order: a reference to an
// object whose Take(data, size) returns false to stop the decoding. A reference rather
// than an interface, so that the stub pays for no table of virtual calls per sink.
class DecodedSink {
 public:
  template <typename Taker>
  explicit DecodedSink(Taker& taker)
      : taker_(&taker), take_([](void* t, const std::uint8_t* data, std::size_t size) {
          return static_cast<Taker*>(t)->Take(data, size);
        }) {}
  bool operator()(const std::uint8_t* data, std::size_t size) const {
    return take_(taker_, data, size);
  }
  // The decoder's form of it.
  DecodedBytes function() const { return take_; }
  void* taker() const { return taker_; }

 private:
  void* taker_;
  DecodedBytes take_;
};

// How a user of the reader holds the unpacked stream and has the chunks decoded.
class StreamHolder : public EntrySource {
 public:
  // Once the layout is sound: room for the stream. Any fault ends the read with it.
  virtual PackageFault Reserve(const PackageReader& reader) = 0;
  // Decodes the chunks through the reader's DecodeChunk or DecodeChunkInPieces, in any
  // order or at once; `faults[k]` receives chunk k's verdict. It may stop after a fault:
  // the chunks it did not decode keep kNotChecked.
  virtual void DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) = 0;
  // Once the entry table has passed: the files' contents against their checks, through a
  // ContentCheck that the reader's PrepareContent made ready (and that the holder fed as
  // it decoded, or feeds now).
  virtual PackageFault CheckContent(const PackageReader& reader) = 0;
  // Each check's verdict as the reader reaches it (`chunk` for kChunk only).
  virtual void Checked(ReadStep step, std::uint32_t chunk, PackageFault fault) {
    (void)step;
    (void)chunk;
    (void)fault;
  }

 protected:
  ~StreamHolder() = default;
};

// The part of a holder that decodes ahead of the structure pass (ReadStructureFirst only).
class RunAheadHolder {
 public:
  // Once the entry table is whole, before the structure pass goes on: the chunks that
  // the pass still decodes (`structureChunks[k]`). The holder may start decoding the
  // others now, but may create and write nothing until DecodeChunks.
  virtual void RunAhead(const PackageReader& reader,
                        const bool (&structureChunks)[kChunkCount]) = 0;
  // The structure was refused: whatever RunAhead started stops, and has ended when this
  // returns.
  virtual void StopAhead() = 0;

 protected:
  ~RunAheadHolder() = default;
};

// The most the entry table and the names may take together: the engine and the checks
// keep them whole in memory while the files go by, so a larger package is refused
// (kBufferTooLarge), and the packer refuses to make one.
constexpr std::uint64_t kMaxStructureBytes = 32u << 20;

// The most the structure pass keeps of what it decoded, the table and names included: the
// last chunk that it decodes is kept whole when it fits, so that the engine writes it from
// memory instead of decoding it a second time. It lies within the engine's memory bound
// beside the five decoder windows.
constexpr std::uint64_t kKeptChunkReserve = 40u << 20;

// The entry table and the windows of the stream that the table's checks read from each
// nameOffset, captured as the stream goes by, so that nothing else of it is kept. The
// table comes first, from offset 0 on, in order; once it is whole, the name windows are
// known (merged) and their bytes are kept wherever they lie and in whatever order they
// come.
class StructureCapture : public EntrySource {
 public:
  explicit StructureCapture(std::uint64_t keptReserve = kKeptChunkReserve)
      : keptReserve_(keptReserve) {}
  // Room for the table of `header`; kBufferTooLarge beyond `limit`, the most that the
  // table and the name windows may take together.
  PackageFault Start(const PackageHeader& header, std::uint32_t limit = kMaxStructureBytes);
  // The stream's bytes at [offset, offset + size). kBufferTooLarge once the table is
  // whole when the table and the name windows exceed the limit.
  PackageFault Take(std::uint64_t offset, const std::uint8_t* data, std::size_t size);
  bool TableWhole() const { return tableWhole_; }
  // The end of the last byte still needed in [from, to), or `from` when none is (only
  // once the table is whole).
  std::uint64_t NeededEnd(std::uint64_t from, std::uint64_t to) const;

  platform::ByteView Table() const override;
  platform::ByteView NameWindow(const EntryRecord& entry) const override;

  // Room to keep chunk k of `size` bytes whole, when it fits the reserve beside the table
  // and names (once the table is whole); false when it does not, or the room cannot be had.
  bool PlanKeep(std::uint32_t k, std::uint32_t size);
  // The planned chunk (kChunkCount when none) and its room.
  std::uint32_t KeptChunk() const { return keptChunk_; }
  std::uint8_t* KeptRoom() const { return kept_.get(); }
  // Gives the kept chunk up: to its new owner once it decoded soundly, or to nobody.
  std::unique_ptr<std::uint8_t[]> TakeKept() {
    keptChunk_ = kChunkCount;
    return std::move(kept_);
  }

 private:
  struct Window {
    std::uint64_t start;
    std::uint64_t end;
    std::uint64_t kept;  // offset in names_
  };
  PackageFault PrepareNames();
  void CopyNames(std::uint64_t at, const std::uint8_t* data, std::size_t size);

  PackageHeader header_{};
  std::uint64_t tableBytes_ = 0;
  bool tableWhole_ = false;
  std::uint32_t limit_ = kMaxStructureBytes;  // in the padding after the flag
  std::unique_ptr<std::uint8_t[]> table_;
  std::unique_ptr<Window[]> windows_;
  std::size_t windowCount_ = 0;
  std::unique_ptr<std::uint8_t[]> names_;
  std::uint64_t namesBytes_ = 0;
  std::uint64_t keptReserve_;
  std::uint32_t keptChunk_ = kChunkCount;
  std::unique_ptr<std::uint8_t[]> kept_;
};

// The holder that decodes the chunks one after the other on the calling thread, through
// one window at a time, keeping only the entry table and the names (captured as they go
// by) and feeding the files' checks as soon as the table is whole.
class SequentialStream : public StreamHolder {
 public:
  // A stream larger than `decodeLimit` is refused (kBufferTooLarge), and so are a table and
  // names larger than `structureLimit`.
  explicit SequentialStream(std::uint32_t decodeLimit,
                            std::uint32_t structureLimit = kMaxStructureBytes)
      : decodeLimit_(decodeLimit), structureLimit_(structureLimit) {}

  PackageFault Reserve(const PackageReader& reader) override;
  void DecodeChunks(const PackageReader& reader, PackageFault (&faults)[kChunkCount]) override;
  PackageFault CheckContent(const PackageReader& reader) override;
  platform::ByteView Table() const override;
  platform::ByteView NameWindow(const EntryRecord& entry) const override;

  // Chunk k, after the chunks before it: each piece kept, then handed to `tap` when there
  // is one. kBufferTooLarge when the table and names go beyond the structure limit.
  PackageFault DecodeNext(const PackageReader& reader, std::uint32_t k, const DecodedSink* tap);
  // How far into the stream the decoding has come.
  std::uint64_t position() const { return position_; }
  const ContentCheck& content() const { return content_; }

 protected:
  // For a limit that depends on the package: before Reserve.
  void LimitStructure(std::uint32_t limit) { structureLimit_ = limit; }

 private:
  friend class DecodedSink;
  bool Take(const std::uint8_t* data, std::size_t size);
  void PrepareContent(const PackageReader& reader);

  std::uint32_t decodeLimit_;
  std::uint32_t structureLimit_;
  const PackageLayout* layout_ = nullptr;
  const PackageReader* reader_ = nullptr;
  const DecodedSink* tap_ = nullptr;
  StructureCapture capture_;
  bool broken_ = false;
  PackageFault fault_ = PackageFault::kNone;
  std::uint32_t chunk_ = 0;
  std::uint64_t position_ = 0;
  bool contentReady_ = false;
  PackageFault contentFault_ = PackageFault::kNone;
  ContentCheck content_;
};

class PackageReader {
 public:
  // `targetLength`: the length of the target folder the entries go under, its trailing
  // backslash included (paths must fit the system's limits behind it). The source must
  // outlive the reader.
  explicit PackageReader(const platform::ByteSource& package, std::size_t targetLength = 0)
      : source_(&package), targetLength_(targetLength) {}
  // The same for bytes in memory.
  explicit PackageReader(platform::ByteView package, std::size_t targetLength = 0)
      : memory_(package), source_(&memory_), targetLength_(targetLength) {}
  PackageReader(const PackageReader&) = delete;
  PackageReader& operator=(const PackageReader&) = delete;

  // Every check, in order, stopping at the first fault; kNone when the package is sound.
  PackageFault Read(StreamHolder& holder);
  // The engine's order: the layout, then the entry table and names, captured into
  // `capture` by decoding only what they need (chunk faults met on the way end the read),
  // then every chunk through the holder (which may create files by then), then the
  // contents. The same checks and verdicts as Read: when the table or names fail, the
  // chunks are decoded all the same, and a chunk's fault comes first. Once the table is
  // whole the holder may run ahead on the chunks that the pass no longer needs; the last
  // chunk the pass decodes is kept in `capture` when it fits its reserve.
  PackageFault ReadStructureFirst(StreamHolder& holder, StructureCapture& capture,
                                  RunAheadHolder& ahead);
  // The first check alone: the header and chunk table against the package's size. Read
  // makes it again.
  PackageFault CheckLayout();

  // Valid once the layout step has passed.
  const PackageLayout& layout() const { return layout_; }
  // The length of the longest name, once the entry table has passed.
  std::uint32_t LongestName() const { return longestName_; }
  // After kReadFailed: the error of the read that failed (the first in chunk order).
  platform::ErrorCode ReadError() const;

  // Chunk k decoded whole into `destination` (its unpackedSize bytes, its dictionary
  // too). Distinct chunks may be decoded at the same time on different threads.
  PackageFault DecodeChunk(std::uint32_t k, std::uint8_t* destination,
                           const LzmaAllocator& allocator) const;
  // `content` made ready for this package's entry table (once the layout has passed).
  PackageFault PrepareContent(ContentCheck& content, platform::ByteView table) const;
  // The window that DecodeChunkInPieces takes for chunk k.
  std::uint64_t WindowSize(std::uint32_t k) const;
  // Chunk k decoded through that window, each piece handed to `sink`; the same verdict as
  // DecodeChunk. A sink that stops the decoding yields kChunkDecodeFailed. The packed
  // bytes are read from the source in pieces of at most kLzmaInputPiece.
  PackageFault DecodeChunkInPieces(std::uint32_t k, DecodedSink sink,
                                   const LzmaAllocator& allocator) const {
    return DecodeThrough(k, nullptr, sink.function(), sink.taker(), allocator);
  }
  // Chunk k decoded whole into `destination` as DecodeChunk does, each piece handed to
  // `sink` as well.
  PackageFault DecodeChunkInto(std::uint32_t k, std::uint8_t* destination, DecodedSink sink,
                               const LzmaAllocator& allocator) const {
    if (destination == nullptr) return PackageFault::kChunkDecodeFailed;
    return DecodeThrough(k, destination, sink.function(), sink.taker(), allocator);
  }

 private:
  platform::ByteView Props(std::uint32_t k) const;
  LzmaInput Packed(std::uint32_t k) const;
  PackageFault Verdict(std::uint32_t k, const platform::Result& decoded, std::size_t produced,
                       bool readFailed) const;
  PackageFault DecodeThrough(std::uint32_t k, std::uint8_t* destination, DecodedBytes sink,
                             void* taker, const LzmaAllocator& allocator) const;
  // What the structure-first read works with.
  struct StructurePass {
    StreamHolder& holder;
    StructureCapture& capture;
    RunAheadHolder& ahead;
  };
  PackageFault CaptureStructure(const StructurePass& pass);
  void StartAhead(const StructurePass& pass, std::uint32_t from) const;
  PackageFault DecodeAll(StreamHolder& holder) const;
  PackageFault EarlierChunkFault(const StructurePass& pass, std::uint32_t chunks,
                                 PackageFault otherwise) const;

  platform::MemorySource memory_;
  const platform::ByteSource* source_;
  std::size_t targetLength_;
  PackageLayout layout_{};
  std::uint32_t longestName_ = 0;
  std::uint32_t soundChunks_ = 0;  // bit k: the structure pass decoded chunk k soundly
  platform::ErrorCode layoutReadError_ = 0;
  // Each written only by the thread that decodes its chunk.
  mutable platform::ErrorCode chunkReadError_[kChunkCount] = {};
};

// The entry table's checks over `source` (EntryTableCheck, entry by entry in table
// order). `longestName` receives the longest name's length when they pass.
PackageFault CheckEntries(const PackageHeader& header, const EntrySource& source,
                          std::size_t targetLength, std::uint32_t& longestName);

// The entry table at the start of a whole unpacked stream.
PackageFault CheckEntryTable(platform::ByteView stream, const PackageHeader& header,
                             std::uint32_t& longestName, std::size_t targetLength = 0);

// Every check on the calling thread, decoding the chunks one after the other through one
// window at a time, keeping only the entry table and the names; a package whose unpacked
// stream is larger than `decodeLimit` is refused (kBufferTooLarge).
PackageFault DiagnosePackage(const platform::ByteSource& package, std::uint32_t decodeLimit,
                             std::size_t targetLength = 0);
PackageFault DiagnosePackage(platform::ByteView package, std::uint32_t decodeLimit,
                             std::size_t targetLength = 0);

// The same as a result: kErrorInvalidData naming the failed check, kErrorCrc for damaged
// content (a chunk that does not end cleanly, a file that fails its check), or
// kErrorNotEnoughMemory.
platform::Result CheckPackage(const platform::ByteSource& package, std::uint32_t decodeLimit,
                              std::size_t targetLength = 0);
platform::Result CheckPackage(platform::ByteView package, std::uint32_t decodeLimit,
                              std::size_t targetLength = 0);

// A fault as the package library reports it.
platform::Result FaultResult(PackageFault fault);

}  // namespace package
