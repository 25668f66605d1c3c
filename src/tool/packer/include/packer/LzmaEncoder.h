// The one bridge to the LZMA SDK's encoder: raw LZMA streams whose five property bytes are
// held apart, encoded from memory or from streams, at the default layout's settings or at
// --best's. The caller passes the allocator that the encoder's tables come from, so that
// running out of memory is a result like any other.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/Lzma.h"
#include "platform/byte_view.h"
#include "platform/result.h"

namespace packer {

// Called from the encoder with the input bytes compressed so far; false stops it.
using EncodeProgress = bool (*)(void* context, std::uint64_t done);

struct LzmaEncodeSettings {
  int level = 5;
  std::uint32_t dictionarySize = 1u << 24;
  unsigned lc = 3;
  unsigned lp = 0;
  unsigned pb = 2;
  // Longest match length and binary-tree search depth; 0 leaves the level's own.
  unsigned niceLength = 0;
  unsigned depth = 0;
  bool endMarker = false;
  EncodeProgress progress = nullptr;
  void* progressContext = nullptr;
};

// `output` receives at most `outputSize` bytes, and `outputSize` the bytes written (0 on
// failure); `props` the five property bytes. kErrorInsufficientBuffer when the output
// does not fit, kErrorNotEnoughMemory when an allocation fails.
platform::Result LzmaEncodeStream(platform::ByteView input, const LzmaEncodeSettings& settings,
                                  std::uint8_t* output, std::size_t& outputSize,
                                  std::uint8_t (&props)[5],
                                  const package::LzmaAllocator& allocator);

// The encoder's input and output for data that is never whole in memory: `read` fills up
// to `size` bytes at `buffer` and sets `size` to how many (0 at the end); `write` takes
// `size` encoded bytes. Either returns false to stop the encoder.
struct LzmaEncodeStreams {
  bool (*read)(void* context, std::uint8_t* buffer, std::size_t& size);
  bool (*write)(void* context, const std::uint8_t* data, std::size_t size);
  void* context;
};

// Encodes as LzmaEncodeStream does, the same bytes for the same input, with the input
// read and the output written through `streams`; `inputSize` (the bytes `read` will
// give) sizes the window as LzmaEncodeStream's input does. kErrorCancelled when a stream
// or the progress callback stopped it.
platform::Result LzmaEncodeStreaming(const LzmaEncodeStreams& streams, std::uint64_t inputSize,
                                     const LzmaEncodeSettings& settings, std::uint8_t (&props)[5],
                                     const package::LzmaAllocator& allocator);

// The literal and position bits that compress `sample` best, tried at a fast setting: the
// first of the candidates among equals, so that the choice is the same on every run.
void ChooseLiteralBits(const std::uint8_t* sample, std::size_t size, LzmaEncodeSettings& settings);

}  // namespace packer
