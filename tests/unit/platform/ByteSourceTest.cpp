/*
 * Runs one table of offset and size pairs against a source over memory and a source over part of a
 * file, so both have to return the same bytes and refuse the same ranges. A second test covers a
 * range that claims more bytes than its file holds. The files are written in an inner block, so
 * the writing object is gone before the file is opened for reading.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/byte_source.h"
#include "platform/platform.h"
#include "test_support/ScratchFolder.h"

namespace {

using test_support::ScratchFolder;

// In the wrapping case the offset is 2^64 - 2, and adding 4 wraps to 2, which would pass a plain
// check of offset plus size against 10.
struct RangeCase {
  const char* name;
  std::uint64_t offset;
  std::size_t size;
  bool ok;
};

// A source of 10 bytes: ranges inside read, ranges that reach past the end (or wrap) do not.
const RangeCase kRanges[] = {
    {"whole", 0, 10, true},       {"empty at end", 10, 0, true},
    {"inside", 3, 4, true},       {"one past", 7, 4, false},
    {"start past", 11, 0, false}, {"wrapping", ~std::uint64_t{0} - 1, 4, false},
};

void ExpectRanges(const platform::ByteSource& source, const std::string& expected) {
  for (const RangeCase& c : kRanges) {
    SCOPED_TRACE(c.name);
    // The spare last byte keeps 0xEE unless a read goes too far, and gives empty reads a valid
    // pointer.
    std::vector<std::uint8_t> buffer(c.size + 1, 0xEE);
    const platform::Result read = source.ReadAt(c.offset, buffer.data(), c.size);
    EXPECT_EQ(read.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.size)),
                expected.substr(static_cast<std::size_t>(c.offset), c.size));
    } else {
      EXPECT_EQ(read.code(), platform::kErrorHandleEof);
    }
    EXPECT_EQ(buffer[c.size], 0xEE) << "wrote past the range";
  }
}

TEST(ByteSource, MemoryAndFileRangesReadTheSameBytesAndRefuseTheSameRanges) {
  const std::string bytes = "0123456789";
  const platform::MemorySource memory(
      platform::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  ExpectRanges(memory, bytes);

  const ScratchFolder scratch;
  const std::string path = scratch.str() + "\\range.bin";
  {
    platform::File out;
    ASSERT_TRUE(out.CreateAlways(path.c_str()));
    std::uint32_t done = 0;
    // Three bytes of header in front of the range, two behind it.
    const std::string file = "hdr" + bytes + "tl";
    ASSERT_TRUE(out.Write(file.data(), static_cast<std::uint32_t>(file.size()), done));
  }
  platform::File in;
  ASSERT_TRUE(in.OpenForReadShared(path.c_str()));
  // Source offset 0 is file offset 3. Four bytes at offset 7 would find "789t" in the file, yet
  // must fail.
  const platform::FileRangeSource range(in, 3, bytes.size());
  EXPECT_TRUE(range.InMemory().empty());
  ExpectRanges(range, bytes);
}

TEST(ByteSource, AFileThatEndsBeforeItsRangeIsAReadFailure) {
  const ScratchFolder scratch;
  const std::string path = scratch.str() + "\\short.bin";
  {
    platform::File out;
    ASSERT_TRUE(out.CreateAlways(path.c_str()));
    std::uint32_t done = 0;
    ASSERT_TRUE(out.Write("abcdef", 6, done));
  }
  platform::File in;
  ASSERT_TRUE(in.OpenForReadShared(path.c_str()));
  // The range claims 16 bytes; the file was cut after 6.
  const platform::FileRangeSource range(in, 0, 16);
  std::uint8_t buffer[16] = {};
  EXPECT_TRUE(range.ReadAt(0, buffer, 6).ok());
  // Offsets 2 to 9 lie inside the claimed 16, but the file has only four bytes left there.
  EXPECT_EQ(range.ReadAt(2, buffer, 8).code(), platform::kErrorHandleEof);
}

}  // namespace
