/*
 * Runs the LZMA SDK encoder in two ways: from a read callback to a write callback, or from one
 * memory buffer to another. Both translate the caller's settings through the same function and
 * turn SDK codes into platform results. Small adapter structs carry the caller's callbacks through
 * the SDK's C interfaces. The choice of literal and position bits runs the buffer form on a sample
 * once per candidate and keeps the smallest result.
 */
#include "packer/LzmaEncoder.h"

#include <LzmaEnc.h>

#include <algorithm>
#include <vector>

#include "package/LzmaSdk.h"

namespace packer {

namespace {

constexpr char kEncoding[] = "Encoding an LZMA stream";

struct ProgressAdapter {
  ICompressProgress base;
  const LzmaEncodeSettings* settings;
};

// A false return from the caller's callback becomes an SDK error, which ends the encoding. The
// callback isn't tested for null here: both encoding functions hand over this adapter only when
// one is set.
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
  p.reduceSize = inputSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UInt32>(inputSize);
  p.lc = static_cast<int>(settings.lc);
  p.lp = static_cast<int>(settings.lp);
  p.pb = static_cast<int>(settings.pb);
  // The initialised properties count as unset, and the SDK fills them in from the level. A zero
  // written here would be taken as a real match length instead.
  if (settings.niceLength != 0) p.fb = static_cast<int>(settings.niceLength);
  if (settings.depth != 0) p.mc = settings.depth;
  p.writeEndMark = settings.endMarker ? 1 : 0;
  // With one thread the SDK does its work, the caller's callbacks included, on the calling thread.
  p.numThreads = 1;
  return p;
}

// The caller's streams behind the SDK's interfaces; each adapter's first member is the
// interface whose address the SDK hands back.
struct InputAdapter {
  ISeqInStream base;
  const LzmaEncodeStreams* streams;
};

// The SDK passes the buffer's room in size and expects the count read back in it; a count of zero
// with SZ_OK means the end of the input.
SRes AdapterRead(void* p, void* buffer, std::size_t* size) {
  const LzmaEncodeStreams& s = *static_cast<InputAdapter*>(p)->streams;
  return s.read(s.context, static_cast<std::uint8_t*>(buffer), *size) ? SZ_OK : SZ_ERROR_READ;
}

struct OutputAdapter {
  ISeqOutStream base;
  const LzmaEncodeStreams* streams;
};

// The SDK takes any count short of size as a write error, so reporting zero is enough to stop the
// encoding.
std::size_t AdapterWrite(void* p, const void* data, std::size_t size) {
  const LzmaEncodeStreams& s = *static_cast<OutputAdapter*>(p)->streams;
  return s.write(s.context, static_cast<const std::uint8_t*>(data), size) ? size : 0;
}

// Owns an encoder.
class EncoderState {
 public:
  explicit EncoderState(const package::LzmaAllocator& allocator)
      : adapter_(package::AdaptAllocator(allocator)), handle_(LzmaEnc_Create(&adapter_.base)) {}
  ~EncoderState() {
    if (handle_ != nullptr) LzmaEnc_Destroy(handle_, &adapter_.base, &adapter_.base);
  }
  // A copy would destroy the same handle twice.
  EncoderState(const EncoderState&) = delete;
  EncoderState& operator=(const EncoderState&) = delete;
  CLzmaEncHandle get() const { return handle_; }
  ISzAlloc* allocator() { return &adapter_.base; }

 private:
  package::SdkAllocator adapter_;
  // Must stay declared after adapter_: members are initialised in this order, and creating the
  // handle already allocates through the adapter.
  CLzmaEncHandle handle_;
};

}  // namespace

platform::Result LzmaEncodeStreaming(const LzmaEncodeStreams& streams, std::uint64_t inputSize,
                                     const LzmaEncodeSettings& settings, std::uint8_t (&props)[5],
                                     const package::LzmaAllocator& allocator) {
  EncoderState encoder(allocator);
  if (encoder.get() == nullptr) return package::SdkResult(SZ_ERROR_MEM, kEncoding);
  const CLzmaEncProps p = EncoderProps(settings, inputSize);
  // Properties have to be set before they are written out or used to encode. The property bytes
  // are thus filled in before the first input is read, and stay so even if encoding then fails.
  SRes result = LzmaEnc_SetProps(encoder.get(), &p);
  SizeT propsSize = LZMA_PROPS_SIZE;
  if (result == SZ_OK) result = LzmaEnc_WriteProperties(encoder.get(), props, &propsSize);
  if (result != SZ_OK) return package::SdkResult(result, kEncoding);
  InputAdapter input{{AdapterRead}, &streams};
  OutputAdapter output{{AdapterWrite}, &streams};
  ProgressAdapter progress{{AdapterProgress}, &settings};
  result = LzmaEnc_Encode(encoder.get(), &output.base, &input.base,
                          settings.progress != nullptr ? &progress.base : nullptr,
                          encoder.allocator(), encoder.allocator());
  return package::SdkResult(result, kEncoding);
}

// On entry outputSize is the room in output, on return the encoded length, or zero after a
// failure. A caller that reuses the variable must set it again before the next call.
platform::Result LzmaEncodeStream(platform::ByteView input, const LzmaEncodeSettings& settings,
                                  std::uint8_t* output, std::size_t& outputSize,
                                  std::uint8_t (&props)[5],
                                  const package::LzmaAllocator& allocator) {
  CLzmaEncProps p = EncoderProps(settings, input.size());
  package::SdkAllocator adapter = package::AdaptAllocator(allocator);
  ProgressAdapter progress{{AdapterProgress}, &settings};
  SizeT capacity = outputSize;
  SizeT propsSize = LZMA_PROPS_SIZE;
  const SRes result = LzmaEncode(
      output, &capacity, input.data(), input.size(), &p, props, &propsSize, p.writeEndMark,
      settings.progress != nullptr ? &progress.base : nullptr, &adapter.base, &adapter.base);
  outputSize = result == SZ_OK ? capacity : 0;
  return package::SdkResult(result, kEncoding);
}

// Changes only lc, lp and pb; an empty sample, or one on which every trial fails, leaves them as
// they were.
void ChooseLiteralBits(const std::uint8_t* sample, std::size_t size, LzmaEncodeSettings& settings) {
  // Text wants more literal context and no position bits; code and tables of fixed-size
  // records gain from position bits.
  static const unsigned kCandidates[][3] = {{3, 0, 2}, {4, 0, 0}, {3, 0, 0},
                                            {2, 0, 2}, {0, 2, 2}, {1, 2, 2}};
  if (size == 0) return;
  // Leaves room for a sample that grows when encoded: 1 MiB gets 1.5 MiB plus 64 KiB, or 1,638,400
  // bytes.
  std::vector<std::uint8_t> packed(size + size / 2 + (64u << 10));
  std::size_t best = static_cast<std::size_t>(-1);
  for (const auto& c : kCandidates) {
    LzmaEncodeSettings trial;
    trial.level = 5;
    // The window spans the whole sample, so the trials differ only in the three bit counts.
    trial.dictionarySize = static_cast<std::uint32_t>(std::max<std::size_t>(size, 1u << 16));
    trial.lc = c[0];
    trial.lp = c[1];
    trial.pb = c[2];
    std::size_t packedSize = packed.size();
    std::uint8_t encodedProps[LZMA_PROPS_SIZE];
    if (!LzmaEncodeStream(platform::ByteView(sample, size), trial, packed.data(), packedSize,
                          encodedProps, package::HeapAllocator())) {
      continue;
    }
    // Strictly smaller, so the earlier candidate wins a tie; best starts at the largest value,
    // which lets the first successful trial in.
    if (packedSize < best) {
      best = packedSize;
      settings.lc = c[0];
      settings.lp = c[1];
      settings.pb = c[2];
    }
  }
}

}  // namespace packer
