#include "package/Lzma.h"

#include "package/LzmaSdk.h"

#include <LzmaDec.h>

#include <cstdlib>

#include "platform/platform.h"

namespace package {

namespace {

void* AdapterAlloc(void* p, std::size_t size) {
  const LzmaAllocator& a = *static_cast<SdkAllocator*>(p)->outer;
  return size == 0 ? nullptr : a.allocate(a.context, size);
}

void AdapterFree(void* p, void* address) {
  const LzmaAllocator& a = *static_cast<SdkAllocator*>(p)->outer;
  if (address != nullptr) a.release(a.context, address);
}

}  // namespace

SdkAllocator AdaptAllocator(const LzmaAllocator& allocator) {
  return SdkAllocator{{AdapterAlloc, AdapterFree}, &allocator};
}

platform::Result SdkResult(SRes result, const char* what) {
  switch (result) {
    case SZ_OK:
      return platform::Success();
    case SZ_ERROR_MEM:
      return platform::Result::Failure(platform::kErrorNotEnoughMemory, what);
    case SZ_ERROR_PROGRESS:
    case SZ_ERROR_READ:
    case SZ_ERROR_WRITE:
      return platform::Result::Failure(platform::kErrorCancelled, what);
    case SZ_ERROR_OUTPUT_EOF:
      return platform::Result::Failure(platform::kErrorInsufficientBuffer, what);
    default:
      return platform::Result::Failure(platform::kErrorInvalidData, what);
  }
}

namespace {

void* HeapAllocate(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void HeapRelease(void*, void* address) { std::free(address); }
const LzmaAllocator kHeapAllocator = {HeapAllocate, HeapRelease, nullptr};

constexpr char kDecoding[] = "Decoding an LZMA stream";

// Owns a decoder's tables.
class DecoderState {
 public:
  explicit DecoderState(const LzmaAllocator& allocator) : adapter_(AdaptAllocator(allocator)) {
    LzmaDec_Construct(&state_);
  }
  ~DecoderState() { LzmaDec_FreeProbs(&state_, &adapter_.base); }
  DecoderState(const DecoderState&) = delete;
  DecoderState& operator=(const DecoderState&) = delete;
  SRes Allocate(platform::ByteView props) {
    if (props.size() > 0xFFFFFFFFu) return SZ_ERROR_UNSUPPORTED;
    return LzmaDec_AllocateProbs(&state_, props.data(), static_cast<unsigned>(props.size()),
                                 &adapter_.base);
  }
  CLzmaDec& get() { return state_; }

 private:
  SdkAllocator adapter_;
  CLzmaDec state_;
};

// Memory from the caller's allocator, released when the owner ends.
class AllocatedBlock {
 public:
  AllocatedBlock(const LzmaAllocator& allocator, std::uint64_t size)
      : allocator_(allocator),
        data_(size != 0 && size <= static_cast<std::size_t>(-1)
                  ? static_cast<std::uint8_t*>(
                        allocator.allocate(allocator.context, static_cast<std::size_t>(size)))
                  : nullptr) {}
  ~AllocatedBlock() {
    if (data_ != nullptr) allocator_.release(allocator_.context, data_);
  }
  AllocatedBlock(const AllocatedBlock&) = delete;
  AllocatedBlock& operator=(const AllocatedBlock&) = delete;
  std::uint8_t* get() const { return data_; }

 private:
  const LzmaAllocator& allocator_;
  std::uint8_t* data_;
};

// One step of the windowed decoding: what LzmaDec_DecodeToDic says about it.
struct PieceStep {
  SRes result;
  ELzmaStatus status;
  SizeT got;
};

constexpr char kShort[] = "An LZMA stream ends before its unpacked size";
constexpr char kUnclean[] = "An LZMA stream does not end after its unpacked size";

// The verdict once the decoder has stopped, with the whole unpacked size asked of it and
// LZMA_FINISH_END on its last step. A stream is sound only when it ends cleanly right
// after that size: the range decoder finished (its code word zero) with all input used,
// or an end marker that uses the rest. Anything else is damage (kErrorCrc): a stream that
// stops short, one with bytes left over, or one whose coder has not finished. (A stream
// whose code word happens to be zero right before an end marker reads as having bytes left
// over; no encoder of ours writes one, and the chance is one in 2^32.)
platform::Result EndVerdict(SRes result, ELzmaStatus status, std::size_t produced,
                            std::uint64_t unpackedSize, std::size_t inputLeft) {
  if (result == SZ_ERROR_MEM) return SdkResult(result, kDecoding);
  if (produced < unpackedSize) {
    // Refused data before the end is the decoder's verdict; running out of input or an
    // early end marker is a stream cut short.
    if (result != SZ_OK) return SdkResult(result, kDecoding);
    return platform::Result::Failure(platform::kErrorCrc, kShort);
  }
  const bool ended =
      status == LZMA_STATUS_FINISHED_WITH_MARK || status == LZMA_STATUS_MAYBE_FINISHED_WITHOUT_MARK;
  if (result != SZ_OK || !ended || inputLeft != 0) {
    return platform::Result::Failure(platform::kErrorCrc, kUnclean);
  }
  return platform::Success();
}

}  // namespace

const LzmaAllocator& HeapAllocator() { return kHeapAllocator; }

namespace {

// The packed bytes not yet handed to the decoder: what is left of the current piece, then
// what the source has not given yet.
class InputFeed {
 public:
  InputFeed(const LzmaInput& input, std::uint8_t* buffer, std::size_t bufferSize)
      : source_(input.source),
        next_(input.offset),
        end_(input.offset + input.size),
        buffer_(buffer),
        bufferSize_(bufferSize) {}
  // Bytes in memory, handed over whole.
  void UseMemory(const std::uint8_t* data, std::size_t size) {
    data_ = data;
    size_ = size;
    next_ = end_;
  }
  std::uint64_t Left() const { return size_ + (end_ - next_); }
  platform::Result RefillIfEmpty() {
    if (size_ != 0 || next_ >= end_) return platform::Success();
    const std::uint64_t rest = end_ - next_;
    const std::size_t n = rest < bufferSize_ ? static_cast<std::size_t>(rest) : bufferSize_;
    const platform::Result read = source_->ReadAt(next_, buffer_, n);
    if (!read) return read;
    data_ = buffer_;
    size_ = n;
    next_ += n;
    return platform::Success();
  }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  void Consume(std::size_t n) {
    data_ += n;
    size_ -= n;
  }

 private:
  const platform::ByteSource* source_;
  std::uint64_t next_;
  std::uint64_t end_;
  std::uint8_t* buffer_;
  std::size_t bufferSize_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// The first pieces handed to the sink are small and then grow to the window: a reader
// that wants only a chunk's first bytes (the entry table) gets them without waiting for
// the decoder to use up a whole input piece, megabytes of output.
constexpr SizeT kFirstOutputPiece = SizeT{1} << 16;
constexpr SizeT kLargestOutputStep = SizeT{1} << 30;

// The decoding loop over a prepared decoder whose dictionary is either the whole output
// (it never wraps) or a circular window. The last piece looks for the stream's end too.
platform::Result DecodeLoop(CLzmaDec& d, InputFeed& feed, std::uint32_t unpackedSize,
                            DecodedBytes sink, void* context, std::size_t& produced,
                            bool& readFailed) {
  std::uint64_t outputLeft = unpackedSize;
  SizeT pieceCap = kFirstOutputPiece;
  for (;;) {
    const platform::Result read = feed.RefillIfEmpty();
    if (!read) {
      readFailed = true;
      return read;
    }
    if (d.dicPos == d.dicBufSize) d.dicPos = 0;
    const SizeT start = d.dicPos;
    const SizeT room = d.dicBufSize - start;
    const SizeT span = room < pieceCap ? room : pieceCap;
    if (pieceCap < kLargestOutputStep) pieceCap *= 2;
    const bool last = outputLeft <= span;
    const SizeT limit = start + (last ? static_cast<SizeT>(outputLeft) : span);
    SizeT consumed = feed.size();
    PieceStep step{SZ_OK, LZMA_STATUS_NOT_SPECIFIED, 0};
    step.result = LzmaDec_DecodeToDic(&d, limit, feed.data(), &consumed,
                                      last ? LZMA_FINISH_END : LZMA_FINISH_ANY, &step.status);
    feed.Consume(consumed);
    step.got = d.dicPos - start;
    produced += step.got;
    outputLeft -= step.got;
    if (step.got != 0 && sink != nullptr && !sink(context, d.dic + start, step.got)) {
      return SdkResult(SZ_ERROR_PROGRESS, kDecoding);
    }
    // More input is read as long as the source has some; anything else ends the stream:
    // filled (and its end examined), refused, ended by its marker, or stuck.
    const bool wantsInput = step.result == SZ_OK && step.status == LZMA_STATUS_NEEDS_MORE_INPUT;
    if (wantsInput && feed.Left() != 0) continue;
    if (wantsInput || step.result != SZ_OK || step.status == LZMA_STATUS_FINISHED_WITH_MARK ||
        (last && outputLeft == 0) || (step.got == 0 && consumed == 0)) {
      return EndVerdict(step.result, step.status, produced, unpackedSize, feed.Left());
    }
  }
}

}  // namespace

platform::Result LzmaDecodeFrom(const LzmaInput& input, platform::ByteView props,
                                std::uint32_t unpackedSize, std::uint8_t* destination,
                                DecodedBytes sink, void* context, std::size_t& produced,
                                bool& readFailed, const LzmaAllocator& allocator) {
  produced = 0;
  readFailed = false;
  DecoderState decoder(allocator);
  const SRes allocated = decoder.Allocate(props);
  if (allocated != SZ_OK) return SdkResult(allocated, kDecoding);
  const std::uint64_t window =
      destination != nullptr ? unpackedSize : LzmaWindowSize(props, unpackedSize);
  AllocatedBlock windowBlock(allocator, destination != nullptr ? 0 : window);
  if (destination == nullptr && windowBlock.get() == nullptr)
    return SdkResult(SZ_ERROR_MEM, kDecoding);
  // Packed bytes in memory are decoded where they lie; others through an input piece.
  const platform::ByteView memory = input.source->InMemory();
  const bool inMemory = !memory.empty() && memory.Has(input.offset, input.size);
  const std::uint64_t pieceSize = input.size < kLzmaInputPiece ? input.size : kLzmaInputPiece;
  AllocatedBlock piece(allocator, inMemory ? 0 : pieceSize);
  if (!inMemory && pieceSize != 0 && piece.get() == nullptr)
    return SdkResult(SZ_ERROR_MEM, kDecoding);
  InputFeed feed(input, piece.get(), static_cast<std::size_t>(pieceSize));
  if (inMemory) {
    feed.UseMemory(memory.data() + input.offset, static_cast<std::size_t>(input.size));
  }
  CLzmaDec& d = decoder.get();
  d.dic = destination != nullptr ? destination : windowBlock.get();
  d.dicBufSize = static_cast<SizeT>(window);
  LzmaDec_Init(&d);
  return DecodeLoop(d, feed, unpackedSize, sink, context, produced, readFailed);
}

platform::Result LzmaDecodeWhole(platform::ByteView source, platform::ByteView props,
                                 std::uint8_t* destination, std::uint32_t destinationSize,
                                 std::size_t& produced, const LzmaAllocator& allocator) {
  const platform::MemorySource memory(source);
  bool readFailed = false;
  return LzmaDecodeFrom(LzmaInput{&memory, 0, source.size()}, props, destinationSize, destination,
                        nullptr, nullptr, produced, readFailed, allocator);
}

std::uint64_t LzmaWindowSize(platform::ByteView props, std::uint32_t unpackedSize) {
  CLzmaProps decoded;
  std::uint64_t dictionary = 0xFFFFFFFFull;
  if (props.size() <= 0xFFFFFFFFu &&
      LzmaProps_Decode(&decoded, props.data(), static_cast<unsigned>(props.size())) == SZ_OK) {
    dictionary = decoded.dicSize;
  }
  const std::uint64_t window = dictionary < unpackedSize ? dictionary : unpackedSize;
  return window == 0 ? 1 : window;
}

platform::Result LzmaDecodePieces(platform::ByteView source, platform::ByteView props,
                                  std::uint32_t unpackedSize, DecodedBytes sink, void* context,
                                  std::size_t& produced, const LzmaAllocator& allocator) {
  const platform::MemorySource memory(source);
  bool readFailed = false;
  return LzmaDecodeFrom(LzmaInput{&memory, 0, source.size()}, props, unpackedSize, nullptr, sink,
                        context, produced, readFailed, allocator);
}

}  // namespace package
