#include "package/Lzma.h"

#include <LzmaDec.h>
#include <LzmaEnc.h>

#include <cstdlib>

#include "platform/platform.h"

namespace package {

namespace {

// The SDK's allocator interface in front of the caller's: the SDK hands back the address
// of `base`, which is the adapter's first member.
struct AllocatorAdapter {
  ISzAlloc base;
  const LzmaAllocator* outer;
};

void* AdapterAlloc(void* p, std::size_t size) {
  const LzmaAllocator& a = *static_cast<AllocatorAdapter*>(p)->outer;
  return size == 0 ? nullptr : a.allocate(a.context, size);
}

void AdapterFree(void* p, void* address) {
  const LzmaAllocator& a = *static_cast<AllocatorAdapter*>(p)->outer;
  if (address != nullptr) a.release(a.context, address);
}

AllocatorAdapter Adapt(const LzmaAllocator& allocator) {
  return AllocatorAdapter{{AdapterAlloc, AdapterFree}, &allocator};
}

void* HeapAllocate(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void HeapRelease(void*, void* address) { std::free(address); }
const LzmaAllocator kHeapAllocator = {HeapAllocate, HeapRelease, nullptr};

platform::Result FromSdk(SRes result, const char* what) {
  switch (result) {
    case SZ_OK:
      return platform::Success();
    case SZ_ERROR_MEM:
      return platform::Result::Failure(platform::kErrorNotEnoughMemory, what);
    case SZ_ERROR_PROGRESS:
      return platform::Result::Failure(platform::kErrorCancelled, what);
    case SZ_ERROR_OUTPUT_EOF:
      return platform::Result::Failure(platform::kErrorInsufficientBuffer, what);
    default:
      return platform::Result::Failure(platform::kErrorInvalidData, what);
  }
}

constexpr char kDecoding[] = "Decoding an LZMA stream";

// Owns a decoder's tables.
class DecoderState {
 public:
  explicit DecoderState(const LzmaAllocator& allocator) : adapter_(Adapt(allocator)) {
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
  AllocatorAdapter adapter_;
  CLzmaDec state_;
};

// Memory from the caller's allocator, released when the owner ends.
class AllocatedBlock {
 public:
  AllocatedBlock(const LzmaAllocator& allocator, std::uint64_t size)
      : allocator_(allocator),
        data_(size <= static_cast<std::size_t>(-1)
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
  if (result == SZ_ERROR_MEM) return FromSdk(result, kDecoding);
  if (produced < unpackedSize) {
    // Refused data before the end is the decoder's verdict; running out of input or an
    // early end marker is a stream cut short.
    if (result != SZ_OK) return FromSdk(result, kDecoding);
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

platform::Result LzmaDecodeWhole(platform::ByteView source, platform::ByteView props,
                                 std::uint8_t* destination, std::uint32_t destinationSize,
                                 std::size_t& produced, const LzmaAllocator& allocator) {
  produced = 0;
  DecoderState decoder(allocator);
  const SRes allocated = decoder.Allocate(props);
  if (allocated != SZ_OK) return FromSdk(allocated, kDecoding);
  CLzmaDec& d = decoder.get();
  d.dic = destination;
  d.dicBufSize = destinationSize;
  LzmaDec_Init(&d);
  SizeT consumed = source.size();
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  // LZMA_FINISH_END: after the last byte the decoder looks for the stream's end as well.
  const SRes result =
      LzmaDec_DecodeToDic(&d, destinationSize, source.data(), &consumed, LZMA_FINISH_END, &status);
  produced = d.dicPos;
  return EndVerdict(result, status, produced, destinationSize, source.size() - consumed);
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
  produced = 0;
  // The same steps as LzmaDecodeWhole, with a circular window for its output.
  DecoderState decoder(allocator);
  const SRes allocated = decoder.Allocate(props);
  if (allocated != SZ_OK) return FromSdk(allocated, kDecoding);
  const std::uint64_t window = LzmaWindowSize(props, unpackedSize);
  AllocatedBlock buffer(allocator, window);
  if (buffer.get() == nullptr) return FromSdk(SZ_ERROR_MEM, kDecoding);
  CLzmaDec& d = decoder.get();
  d.dic = buffer.get();
  d.dicBufSize = static_cast<SizeT>(window);
  LzmaDec_Init(&d);
  platform::ByteView input = source;
  std::uint64_t outputLeft = unpackedSize;
  for (;;) {
    if (d.dicPos == d.dicBufSize) d.dicPos = 0;
    const SizeT start = d.dicPos;
    const SizeT room = d.dicBufSize - start;
    const bool last = outputLeft <= room;
    const SizeT limit = start + (last ? static_cast<SizeT>(outputLeft) : room);
    SizeT consumed = input.size();
    PieceStep step{SZ_OK, LZMA_STATUS_NOT_SPECIFIED, 0};
    // The last piece also looks for the stream's end, as LzmaDecodeWhole does.
    step.result = LzmaDec_DecodeToDic(&d, limit, input.data(), &consumed,
                                      last ? LZMA_FINISH_END : LZMA_FINISH_ANY, &step.status);
    input = input.From(consumed);
    step.got = d.dicPos - start;
    produced += step.got;
    outputLeft -= step.got;
    if (step.got != 0 && !sink(context, buffer.get() + start, step.got)) {
      return FromSdk(SZ_ERROR_PROGRESS, kDecoding);
    }
    // Filled (and its end examined), refused, out of input, ended by its marker, or stuck.
    if (last || step.result != SZ_OK || step.status == LZMA_STATUS_NEEDS_MORE_INPUT ||
        step.status == LZMA_STATUS_FINISHED_WITH_MARK || step.got == 0) {
      return EndVerdict(step.result, step.status, produced, unpackedSize, input.size());
    }
  }
}

namespace {

struct ProgressAdapter {
  ICompressProgress base;
  const LzmaEncodeSettings* settings;
};

SRes AdapterProgress(void* p, UInt64 inSize, UInt64) {
  const LzmaEncodeSettings& s = *static_cast<ProgressAdapter*>(p)->settings;
  return s.progress(s.progressContext, inSize) ? SZ_OK : SZ_ERROR_PROGRESS;
}

CLzmaEncProps EncoderProps(const LzmaEncodeSettings& settings, std::uint64_t inputSize) {
  CLzmaEncProps p;
  LzmaEncProps_Init(&p);
  p.level = settings.level;
  p.dictSize = settings.dictionarySize;
  // A smaller window for a small input saves memory; its matches stay valid under the
  // dictionary that the properties announce.
  p.reduceSize = inputSize;
  p.lc = 3;
  p.lp = 0;
  p.pb = 2;
  p.writeEndMark = settings.endMarker ? 1 : 0;
  p.numThreads = 1;
  return p;
}

// The caller's streams behind the SDK's interfaces; each adapter's first member is the
// interface whose address the SDK hands back.
struct InputAdapter {
  ISeqInStream base;
  const LzmaEncodeStreams* streams;
};

SRes AdapterRead(void* p, void* buffer, std::size_t* size) {
  const LzmaEncodeStreams& s = *static_cast<InputAdapter*>(p)->streams;
  return s.read(s.context, static_cast<std::uint8_t*>(buffer), *size) ? SZ_OK : SZ_ERROR_READ;
}

struct OutputAdapter {
  ISeqOutStream base;
  const LzmaEncodeStreams* streams;
};

std::size_t AdapterWrite(void* p, const void* data, std::size_t size) {
  const LzmaEncodeStreams& s = *static_cast<OutputAdapter*>(p)->streams;
  return s.write(s.context, static_cast<const std::uint8_t*>(data), size) ? size : 0;
}

// Owns an encoder.
class EncoderState {
 public:
  explicit EncoderState(const LzmaAllocator& allocator)
      : adapter_(Adapt(allocator)), handle_(LzmaEnc_Create(&adapter_.base)) {}
  ~EncoderState() {
    if (handle_ != nullptr) LzmaEnc_Destroy(handle_, &adapter_.base, &adapter_.base);
  }
  EncoderState(const EncoderState&) = delete;
  EncoderState& operator=(const EncoderState&) = delete;
  CLzmaEncHandle get() const { return handle_; }
  ISzAlloc* allocator() { return &adapter_.base; }

 private:
  AllocatorAdapter adapter_;
  CLzmaEncHandle handle_;
};

}  // namespace

platform::Result LzmaEncodeStreaming(const LzmaEncodeStreams& streams, std::uint64_t inputSize,
                                     const LzmaEncodeSettings& settings, std::uint8_t (&props)[5],
                                     const LzmaAllocator& allocator) {
  constexpr char kEncoding[] = "Encoding an LZMA stream";
  EncoderState encoder(allocator);
  if (encoder.get() == nullptr) return FromSdk(SZ_ERROR_MEM, kEncoding);
  const CLzmaEncProps p = EncoderProps(settings, inputSize);
  SRes result = LzmaEnc_SetProps(encoder.get(), &p);
  SizeT propsSize = LZMA_PROPS_SIZE;
  if (result == SZ_OK) result = LzmaEnc_WriteProperties(encoder.get(), props, &propsSize);
  if (result != SZ_OK) return FromSdk(result, kEncoding);
  InputAdapter input{{AdapterRead}, &streams};
  OutputAdapter output{{AdapterWrite}, &streams};
  ProgressAdapter progress{{AdapterProgress}, &settings};
  result = LzmaEnc_Encode(encoder.get(), &output.base, &input.base,
                          settings.progress != nullptr ? &progress.base : nullptr,
                          encoder.allocator(), encoder.allocator());
  if (result == SZ_ERROR_READ || result == SZ_ERROR_WRITE) {
    return platform::Result::Failure(platform::kErrorCancelled, kEncoding);
  }
  return FromSdk(result, kEncoding);
}

platform::Result LzmaEncodeStream(platform::ByteView input, const LzmaEncodeSettings& settings,
                                  std::uint8_t* output, std::size_t& outputSize,
                                  std::uint8_t (&props)[5], const LzmaAllocator& allocator) {
  CLzmaEncProps p = EncoderProps(settings, input.size());
  AllocatorAdapter adapter = Adapt(allocator);
  ProgressAdapter progress{{AdapterProgress}, &settings};
  SizeT capacity = outputSize;
  SizeT propsSize = LZMA_PROPS_SIZE;
  const SRes result = LzmaEncode(
      output, &capacity, input.data(), input.size(), &p, props, &propsSize, p.writeEndMark,
      settings.progress != nullptr ? &progress.base : nullptr, &adapter.base, &adapter.base);
  outputSize = result == SZ_OK ? capacity : 0;
  return FromSdk(result, "Encoding an LZMA stream");
}

}  // namespace package
