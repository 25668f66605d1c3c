// The LZMA decoder: raw LZMA streams whose five property bytes are held apart, decoded
// whole or through a bounded window. The caller passes the allocator that the decoder's
// tables (and the window) come from, so that running out of memory is a result like any
// other. The encoder is the packer's (packer/LzmaEncoder.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/byte_source.h"
#include "platform/byte_view.h"
#include "platform/result.h"

namespace package {

// What the coders allocate with; the SDK's ISzAlloc with a context of the caller's.
// A request for zero bytes must yield null.
struct LzmaAllocator {
  void* (*allocate)(void* context, std::size_t size);
  void (*release)(void* context, void* address);
  void* context;
};

// Plain heap allocation and release.
const LzmaAllocator& HeapAllocator();

// Failures: kErrorNotEnoughMemory when an allocation fails, kErrorInvalidData for
// properties or data the decoder refuses, kErrorCrc for a stream that does not end
// cleanly at its unpacked size (cut short, bytes left over, or its coder not finished),
// and kErrorCancelled when a sink stopped the decoding.

// Decodes `source` with `props` into exactly `destinationSize` bytes at `destination`,
// using that region as the dictionary; `produced` receives the bytes written. The stream
// must end right there: its range coder finished with all input used, or an end marker
// that uses the rest.
platform::Result LzmaDecodeWhole(platform::ByteView source, platform::ByteView props,
                                 std::uint8_t* destination, std::uint32_t destinationSize,
                                 std::size_t& produced, const LzmaAllocator& allocator);

// Receives decoded bytes in order; returning false stops the decoding.
using DecodedBytes = bool (*)(void* context, const std::uint8_t* data, std::size_t size);

// The window LzmaDecodePieces needs: the dictionary of `props`, but never more than
// `unpackedSize` (back-references reach no further than that), and at least 1.
std::uint64_t LzmaWindowSize(platform::ByteView props, std::uint32_t unpackedSize);

// Decodes as LzmaDecodeWhole does (the same result, and on success the same bytes and
// `produced`), but through a window of LzmaWindowSize bytes taken from `allocator`,
// handing each piece to `sink` instead of keeping the whole output.
platform::Result LzmaDecodePieces(platform::ByteView source, platform::ByteView props,
                                  std::uint32_t unpackedSize, DecodedBytes sink, void* context,
                                  std::size_t& produced, const LzmaAllocator& allocator);

// The packed bytes of one stream: `size` bytes from `offset` of `source`. They are read
// in pieces of at most kLzmaInputPiece bytes, or straight from memory when the source
// lies there.
struct LzmaInput {
  const platform::ByteSource* source;
  std::uint64_t offset;
  std::uint64_t size;
};

constexpr std::size_t kLzmaInputPiece = 1u << 20;

// Decodes as LzmaDecodePieces does from packed bytes read on demand. With `destination`
// (room for `unpackedSize` bytes) the output goes there and that region is the
// dictionary; without it the output goes through a window of LzmaWindowSize bytes. Either
// way each piece is handed to `sink` when one is given. A read that fails ends the
// decoding with the read's result, and `readFailed` is set.
platform::Result LzmaDecodeFrom(const LzmaInput& input, platform::ByteView props,
                                std::uint32_t unpackedSize, std::uint8_t* destination,
                                DecodedBytes sink, void* context, std::size_t& produced,
                                bool& readFailed, const LzmaAllocator& allocator);

}  // namespace package
