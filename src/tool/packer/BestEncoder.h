// The --best encoder: LZMA with the settings the package API keeps fixed (literal and
// position bits, match length, search depth), for a chunk read through a ChunkReader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "PackStream.h"
#include "package/PackageFormat.h"
#include "platform/result.h"

namespace packer {

struct BestSettings {
  std::uint32_t dictionarySize;
  unsigned lc = 3;
  unsigned lp = 0;
  unsigned pb = 2;
  // Longest match length and binary-tree search depth; 0 leaves level 9's own.
  unsigned niceLength = 0;
  unsigned depth = 0;
  bool endMarker = false;
  // Called with the input bytes compressed so far.
  bool (*progress)(void* context, std::uint64_t done) = nullptr;
  void* progressContext = nullptr;
};

// Encodes `size` bytes from `reader` into `output`; `props` receives the five property
// bytes. kErrorCancelled when the reader or the output stopped it.
platform::Result EncodeBest(ChunkReader& reader, ChunkOutput& output, std::uint64_t size,
                            const BestSettings& settings,
                            std::uint8_t (&props)[package::kPropsSize]);

// The literal and position bits that compress `sample` best, tried at a fast setting: the
// first of the candidates among equals, so that the choice is the same on every run.
void ChooseLiteralBits(const std::uint8_t* sample, std::size_t size, BestSettings& settings);

}  // namespace packer
