/*
 * Compresses a stream with the LZMA SDK's encoder and picks literal settings by trial on a sample.
 * EncodeBest sets up the encoder from BestSettings, hands out the property bytes, then lets the
 * SDK pull input, push output and report progress through small callback adapters.
 * ChooseLiteralBits can run beforehand, since it only changes the three literal and position
 * fields of the settings. Both build their encoder properties with PropsOf.
 */
#include "BestEncoder.h"

#include <LzmaEnc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace packer {

namespace {

void* Allocate(void*, std::size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void Release(void*, void* address) { std::free(address); }
ISzAlloc kHeap = {Allocate, Release};

CLzmaEncProps PropsOf(const BestSettings& settings, std::uint64_t inputSize) {
  CLzmaEncProps p;
  // Must come first, as it resets every field; those not set afterwards are left for the SDK to
  // choose.
  LzmaEncProps_Init(&p);
  p.level = 9;
  p.dictSize = settings.dictionarySize;
  // Capped rather than cut: a plain cast would turn 4 GiB + 5 into 5, and the encoder would shrink
  // its dictionary to suit.
  p.reduceSize = inputSize > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<UInt32>(inputSize);
  p.lc = static_cast<int>(settings.lc);
  p.lp = static_cast<int>(settings.lp);
  p.pb = static_cast<int>(settings.pb);
  if (settings.niceLength != 0) p.fb = static_cast<int>(settings.niceLength);
  if (settings.depth != 0) p.mc = settings.depth;
  p.writeEndMark = settings.endMarker ? 1 : 0;
  p.numThreads = 1;
  return p;
}

// `base` must stay the first member: the SDK passes its address back to the callback, which casts
// it to the whole struct. Output and Progress rely on the same layout.
struct Input {
  ISeqInStream base;
  ChunkReader* reader;
};

SRes ReadInput(void* p, void* buffer, std::size_t* size) {
  return static_cast<Input*>(p)->reader->Read(static_cast<std::uint8_t*>(buffer), *size)
             ? SZ_OK
             : SZ_ERROR_READ;
}

struct Output {
  ISeqOutStream base;
  ChunkOutput* output;
};

// The SDK takes a count below `size` as a write error, so a failed Write reports 0.
std::size_t WriteOutput(void* p, const void* data, std::size_t size) {
  return static_cast<Output*>(p)->output->Write(static_cast<const std::uint8_t*>(data), size) ? size
                                                                                              : 0;
}

struct Progress {
  ICompressProgress base;
  const BestSettings* settings;
};

// Calls `progress` without a null test, because EncodeBest passes this callback only when one is
// set. A false return stops the encoder.
SRes ReportProgress(void* p, UInt64 inSize, UInt64) {
  const BestSettings& s = *static_cast<Progress*>(p)->settings;
  return s.progress(s.progressContext, inSize) ? SZ_OK : SZ_ERROR_PROGRESS;
}

struct EncoderDeleter {
  void operator()(void* handle) const { LzmaEnc_Destroy(handle, &kHeap, &kHeap); }
};

platform::Result FromSdk(SRes result) {
  switch (result) {
    case SZ_OK:
      return platform::Success();
    case SZ_ERROR_MEM:
      return platform::Result::Failure(platform::kErrorNotEnoughMemory, "not enough memory");
    case SZ_ERROR_READ:
    case SZ_ERROR_WRITE:
    case SZ_ERROR_PROGRESS:
      return platform::Result::Failure(platform::kErrorCancelled, "compressing stopped");
    default:
      return platform::Result::Failure(platform::kErrorInvalidData, "compressing failed");
  }
}

}  // namespace

platform::Result EncodeBest(ChunkReader& reader, ChunkOutput& output, std::uint64_t size,
                            const BestSettings& settings,
                            std::uint8_t (&props)[package::kPropsSize]) {
  const std::unique_ptr<void, EncoderDeleter> encoder(LzmaEnc_Create(&kHeap));
  if (!encoder) return FromSdk(SZ_ERROR_MEM);
  const CLzmaEncProps p = PropsOf(settings, size);
  SRes result = LzmaEnc_SetProps(encoder.get(), &p);
  // Room available on the way in, bytes written on the way out.
  SizeT propsSize = package::kPropsSize;
  if (result == SZ_OK) result = LzmaEnc_WriteProperties(encoder.get(), props, &propsSize);
  if (result != SZ_OK) return FromSdk(result);
  Input input{{ReadInput}, &reader};
  Output out{{WriteOutput}, &output};
  Progress progress{{ReportProgress}, &settings};
  result = LzmaEnc_Encode(encoder.get(), &out.base, &input.base,
                          settings.progress != nullptr ? &progress.base : nullptr, &kHeap, &kHeap);
  return FromSdk(result);
}

void ChooseLiteralBits(const std::uint8_t* sample, std::size_t size, BestSettings& settings) {
  // Text wants more literal context and no position bits; code and tables of fixed-size
  // records gain from position bits.
  static const unsigned kCandidates[][3] = {{3, 0, 2}, {4, 0, 0}, {3, 0, 0},
                                            {2, 0, 2}, {0, 2, 2}, {1, 2, 2}};
  if (size == 0) return;
  // Half as much again plus 64 KiB leaves room for a sample that does not shrink. Only the packed
  // size matters; each trial overwrites the bytes.
  std::vector<std::uint8_t> packed(size + size / 2 + (64u << 10));
  std::size_t best = static_cast<std::size_t>(-1);
  for (const auto& c : kCandidates) {
    BestSettings trial;
    trial.dictionarySize = static_cast<std::uint32_t>(std::max<std::size_t>(size, 1u << 16));
    trial.lc = c[0];
    trial.lp = c[1];
    trial.pb = c[2];
    CLzmaEncProps p = PropsOf(trial, size);
    // Replaces the level 9 from PropsOf to make the trials quicker; all candidates share it, so
    // their sizes compare fairly.
    p.level = 5;
    SizeT packedSize = packed.size();
    Byte encodedProps[LZMA_PROPS_SIZE];
    SizeT propsSize = LZMA_PROPS_SIZE;
    if (LzmaEncode(packed.data(), &packedSize, sample, size, &p, encodedProps, &propsSize, 0,
                   nullptr, &kHeap, &kHeap) != SZ_OK) {
      continue;
    }
    // A tie keeps the earlier candidate. If every trial fails, `settings` stays as it came.
    if (packedSize < best) {
      best = packedSize;
      settings.lc = c[0];
      settings.lp = c[1];
      settings.pb = c[2];
    }
  }
}

}  // namespace packer
