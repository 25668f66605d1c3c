/*
 * Checks the LZMA encoder and two decoders, one filling a single buffer and one handing out pieces
 * through a callback, when memory runs out and when a stream does not end where its claimed size
 * says. The input is repetitive text packed with a 64 KiB dictionary, and a counting heap passed
 * as the allocator decides which request fails and shows what is still held afterwards. Both
 * decoders get the same stream, props and size, so that their verdicts can be compared. One test
 * goes through PackageReader, where lack of memory must stay distinct from a fault in the package.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "TestTree.h"
#include "package/Lzma.h"
#include "package/PackageFormat.h"
#include "package/PackageReader.h"
#include "packer/LzmaEncoder.h"
#include "packer/Packer.h"
#include "platform/platform.h"

namespace {

// Hands out `budget` allocations from the heap, then fails every request.
struct CountingHeap {
  // Must stay the first member: the tests write CountingHeap heap{1}, which sets this one and
  // leaves both counters at zero.
  int budget;
  int taken = 0;
  int live = 0;

  static void* Allocate(void* context, std::size_t size) {
    auto* heap = static_cast<CountingHeap*>(context);
    // A refused request changes no counter. With a budget of 1 the first request is served and
    // each later one gets null.
    if (heap->taken == heap->budget) return nullptr;
    ++heap->taken;
    ++heap->live;
    return std::malloc(size);
  }
  static void Release(void* context, void* address) {
    --static_cast<CountingHeap*>(context)->live;
    std::free(address);
  }
  package::LzmaAllocator allocator() { return {Allocate, Release, this}; }
};

// The line numbers run from 0 to 96 and start again, so the text repeats after 766 bytes (10 lines
// of 7 and 87 of 8), well inside the dictionary that Encode sets.
std::vector<std::uint8_t> Text(std::size_t size) {
  std::vector<std::uint8_t> data;
  for (std::uint32_t i = 0; data.size() < size; ++i) {
    const std::string line = "line " + std::to_string(i % 97) + "\n";
    data.insert(data.end(), line.begin(), line.end());
  }
  // The loop stops at or past size, usually in the middle of a line. For 200000 bytes, the last
  // line keeps only its first four characters.
  data.resize(size);
  return data;
}

struct Packed {
  std::vector<std::uint8_t> stream;
  std::uint8_t props[package::kPropsSize];
};

Packed Encode(const std::vector<std::uint8_t>& data, bool endMarker = false) {
  Packed p;
  // Goes in as the room in the buffer and comes back as the length of the packed stream, which the
  // second resize then cuts to.
  std::size_t size = data.size() + 4096;
  p.stream.resize(size);
  packer::LzmaEncodeSettings settings;
  settings.dictionarySize = 1u << 16;
  settings.endMarker = endMarker;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function has
  // to return a Packed.
  EXPECT_TRUE(packer::LzmaEncodeStream(platform::ByteView(data.data(), data.size()), settings,
                                       p.stream.data(), size, p.props, package::HeapAllocator()));
  p.stream.resize(size);
  return p;
}

// Whichever allocation fails (the coder's tables, or the pieces' window), the failure comes
// back as kErrorNotEnoughMemory, nothing reaches the output, and nothing is leaked.
TEST(Lzma, AFailingAllocatorYieldsNotEnoughMemoryAndWritesNothing) {
  const std::vector<std::uint8_t> data = Text(200000);
  const Packed p = Encode(data);
  const platform::ByteView source(p.stream.data(), p.stream.size());
  const platform::ByteView props(p.props, package::kPropsSize);
  for (int budget = 0; budget < 2; ++budget) {
    SCOPED_TRACE("allocations granted: " + std::to_string(budget));
    // The whole-buffer decoder has no window to allocate, so it is tried only with nothing
    // granted; the pieces decoder runs with both budgets.
    if (budget == 0) {
      CountingHeap heap{budget};
      std::vector<std::uint8_t> out(data.size(), 0xA5);
      // Starts at a wrong value on purpose: the failing call has to set it to 0, whereas the 0xA5
      // bytes of the buffer have to stay as they are.
      std::size_t produced = 99;
      const platform::Result whole = package::LzmaDecodeWhole(
          source, props, out.data(), static_cast<std::uint32_t>(out.size()), produced,
          heap.allocator());
      EXPECT_EQ(whole.code(), platform::kErrorNotEnoughMemory);
      EXPECT_EQ(produced, 0u);
      EXPECT_EQ(out, std::vector<std::uint8_t>(data.size(), 0xA5));
      EXPECT_EQ(heap.live, 0);
    }
    CountingHeap heap{budget};
    std::size_t pieces = 0;
    std::size_t produced = 99;
    const platform::Result windowed = package::LzmaDecodePieces(
        source, props, static_cast<std::uint32_t>(data.size()),
        [](void* context, const std::uint8_t*, std::size_t) {
          ++*static_cast<std::size_t*>(context);
          return true;
        },
        &pieces, produced, heap.allocator());
    EXPECT_EQ(windowed.code(), platform::kErrorNotEnoughMemory);
    EXPECT_EQ(produced, 0u);
    EXPECT_EQ(pieces, 0u);
    // With a budget of 1 a block was already granted when the next request failed, so this shows
    // that the failing path gives it back.
    EXPECT_EQ(heap.live, 0);
  }
  // The encoder too.
  CountingHeap heap{0};
  std::vector<std::uint8_t> out(data.size() + 4096, 0xA5);
  std::size_t size = out.size();
  std::uint8_t encodedProps[package::kPropsSize];
  const platform::Result encoded = packer::LzmaEncodeStream(
      platform::ByteView(data.data(), data.size()), packer::LzmaEncodeSettings(), out.data(), size,
      encodedProps, heap.allocator());
  EXPECT_EQ(encoded.code(), platform::kErrorNotEnoughMemory);
  // The call was given the buffer's capacity here, and a failure must not leave that standing as
  // if it were a packed length.
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(out, std::vector<std::uint8_t>(data.size() + 4096, 0xA5));
}

// With a generous allocator the same calls decode the data, so the failures above come
// from the allocator alone.
TEST(Lzma, DecodesWithTheCallersAllocator) {
  const std::vector<std::uint8_t> data = Text(200000);
  const Packed p = Encode(data);
  CountingHeap heap{100};
  std::vector<std::uint8_t> out(data.size());
  std::size_t produced = 0;
  ASSERT_TRUE(package::LzmaDecodeWhole(platform::ByteView(p.stream.data(), p.stream.size()),
                                       platform::ByteView(p.props, package::kPropsSize), out.data(),
                                       static_cast<std::uint32_t>(out.size()), produced,
                                       heap.allocator()));
  EXPECT_EQ(produced, data.size());
  EXPECT_EQ(out, data);
  // Without this the test would also pass if the decoder ignored the allocator it was handed.
  EXPECT_GT(heap.taken, 0);
  EXPECT_EQ(heap.live, 0);
}

// Through the reader, a decoder without memory is no verdict on the package: it reads as
// kNoMemory, reported as kErrorNotEnoughMemory, not as a refused package.
TEST(Lzma, TheReaderReportsOutOfMemoryApartFromFaults) {
  const packagetest::Stream s = packagetest::BuildStream({{true, "a.txt", "alpha alpha"}});
  const auto part = static_cast<std::uint32_t>(s.bytes.size() / 5);
  const std::uint32_t sizes[5] = {part, part, part, part, part};
  std::vector<std::uint8_t> p;
  ASSERT_TRUE(packer::CompressPackage(s.header, s.bytes, sizes, p));
  package::PackageReader reader(packagetest::View(p));
  ASSERT_EQ(reader.CheckLayout(), package::PackageFault::kNone);
  std::vector<std::uint8_t> out(part, 0xA5);
  CountingHeap heap{0};
  const package::PackageFault fault = reader.DecodeChunk(0, out.data(), heap.allocator());
  EXPECT_EQ(fault, package::PackageFault::kNoMemory);
  EXPECT_EQ(package::FaultResult(fault).code(), platform::kErrorNotEnoughMemory);
  EXPECT_EQ(out, std::vector<std::uint8_t>(part, 0xA5));
  // The same reader decodes the same chunk once memory is there, so the failed attempt left no
  // lasting mark on it.
  EXPECT_EQ(reader.DecodeChunk(0, out.data(), package::HeapAllocator()),
            package::PackageFault::kNone);
}

// A stream is sound only when it ends right after the size asked of it: its range coder
// finished with all input used, or an end marker that uses the rest. Both decoders judge
// alike; the pieces' window (64 KiB) is far smaller than the data.
TEST(Lzma, AStreamMustEndCleanlyAfterItsSize) {
  const std::vector<std::uint8_t> data = Text(200000);
  const auto size = static_cast<std::uint32_t>(data.size());
  // A marker, not a byte count: it lies far from the small numbers the table uses for extraBytes.
  constexpr int kHalf = -1000000;
  struct Case {
    const char* label;
    bool endMarker;
    int extraBytes;         // appended (positive) or cut (negative); kHalf: cut in half
    std::uint32_t claimed;  // the size asked for
    platform::ErrorCode expected;
    bool allProduced;  // the claimed size came out before the verdict
  } cases[] = {
      {"no end marker", false, 0, size, platform::kErrorSuccess, true},
      {"end marker", true, 0, size, platform::kErrorSuccess, true},
      {"a byte left over, no end marker", false, 1, size, platform::kErrorCrc, true},
      {"a byte left over after the end marker", true, 1, size, platform::kErrorCrc, true},
      {"claims one byte less, no end marker", false, 0, size - 1, platform::kErrorCrc, true},
      {"claims one byte less, end marker", true, 0, size - 1, platform::kErrorCrc, true},
      {"end marker cut", true, -1, size, platform::kErrorCrc, true},
      {"cut in half", false, kHalf, size, platform::kErrorCrc, false},
      {"claims more than it holds", true, 0, size + 1, platform::kErrorCrc, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Packed p = Encode(data, c.endMarker);
    if (c.extraBytes > 0) p.stream.insert(p.stream.end(), c.extraBytes, 0x00);
    // Has to come before the test for negative values, since kHalf is negative too. Taken as a
    // count, it would subtract 1000000 from a stream shorter than that, and the unsigned size
    // would wrap.
    if (c.extraBytes == kHalf) {
      p.stream.resize(p.stream.size() / 2);
    } else if (c.extraBytes < 0) {
      p.stream.resize(p.stream.size() - static_cast<std::size_t>(-c.extraBytes));
    }
    const platform::ByteView source(p.stream.data(), p.stream.size());
    const platform::ByteView props(p.props, package::kPropsSize);
    std::vector<std::uint8_t> out(c.claimed);
    std::size_t produced = 0;
    const platform::Result whole = package::LzmaDecodeWhole(source, props, out.data(), c.claimed,
                                                            produced, package::HeapAllocator());
    EXPECT_EQ(whole.code(), c.expected);
    // Compares two yes-or-no answers. For a stream cut in half fewer than 200000 bytes come out,
    // so both sides are false; with one byte left over the full size comes out and the verdict is
    // still kErrorCrc.
    EXPECT_EQ(produced == c.claimed, c.allProduced);
    std::size_t piecesProduced = 0;
    const platform::Result pieces = package::LzmaDecodePieces(
        source, props, c.claimed, [](void*, const std::uint8_t*, std::size_t) { return true; },
        nullptr, piecesProduced, package::HeapAllocator());
    EXPECT_EQ(pieces.code(), c.expected);
    EXPECT_EQ(piecesProduced == c.claimed, c.allProduced);
  }
}

}  // namespace
