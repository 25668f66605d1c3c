/*
 * Builds small packages in memory, breaks them in one place and checks that the reader names the
 * fault, that the engine refuses them with nothing written, and that both LZMA decoders judge
 * alike. A fixture starts as a list of items that BuildStream lays out as one plain stream (entry
 * table, names and file data); Compress packs it into five chunks, and an edit can hit it before
 * or after that step. The table kMalformed feeds three tests this way. The others cover entry
 * names, path lengths under a target folder, letter case, and sequential reading, where a Tap
 * counts the decoded pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestTree.h"
#include "package/Lzma.h"
#include "package/PackageCheck.h"
#include "package/PackageReader.h"
#include "package/UnpackPackage.h"
#include "packer/LzmaEncoder.h"
#include "packer/Packer.h"
#include "platform/little_endian.h"
#include "platform/platform.h"

namespace {

using namespace packagetest;
using package::PackageFault;

// Where two rules could apply, the table pins the one that wins: dir\.. ends in a dot, yet it is
// unsafe and not a trailing dot. A device name is judged by the part before the first dot, without
// blanks at its end, so "com0 .tar.gz" is refused while COM10 and CONSOLE.txt pass.
TEST(CheckEntryName, AcceptsRelativeNamesAndRefusesTheRest) {
  struct Case {
    const char* name;
    // Decides how the name must end: a folder's with a backslash, a file's without one. So "dir"
    // is malformed as a folder, and so is "dir/", because a forward slash separates components but
    // does not serve as the ending.
    bool isFile;
    PackageFault expected;
  } cases[] = {
      {"a.txt", true, PackageFault::kNone},
      {"dir\\sub\\a.txt", true, PackageFault::kNone},
      {"dir/sub/a.txt", true, PackageFault::kNone},
      {"dir\\", false, PackageFault::kNone},
      {"dir\\sub\\", false, PackageFault::kNone},
      {"..a\\b..c\\.c", true, PackageFault::kNone},
      {"..a\\b..\\.c", true, PackageFault::kTrailingDotOrBlank},
      {"x.", true, PackageFault::kTrailingDotOrBlank},
      {"dir \\a", true, PackageFault::kTrailingDotOrBlank},
      {"dir.\\", false, PackageFault::kTrailingDotOrBlank},
      {"a.txt ", true, PackageFault::kTrailingDotOrBlank},
      // Device names, in every component, any letter case, with any extension.
      {"CON", true, PackageFault::kDeviceName},
      {"com1.log", true, PackageFault::kDeviceName},
      {"AUX.txt", true, PackageFault::kDeviceName},
      {"sub\\LPT1", true, PackageFault::kDeviceName},
      {"NUL", true, PackageFault::kDeviceName},
      {"nul.txt", true, PackageFault::kDeviceName},
      {"Prn\\", false, PackageFault::kDeviceName},
      {"com0 .tar.gz", true, PackageFault::kDeviceName},
      {"lpt9\\a", true, PackageFault::kDeviceName},
      {"CONIN$", true, PackageFault::kDeviceName},
      {"sub\\conout$.txt", true, PackageFault::kDeviceName},
      {"Clock$\\", false, PackageFault::kDeviceName},
      {"COM10", true, PackageFault::kNone},
      {"CONIN", true, PackageFault::kNone},
      {"CLOCK", true, PackageFault::kNone},
      {"CONSOLE.txt", true, PackageFault::kNone},
      {"xnul", true, PackageFault::kNone},
      {"LPT", true, PackageFault::kNone},
      {"..\\evil", true, PackageFault::kUnsafeName},
      {"dir\\..\\..\\evil", true, PackageFault::kUnsafeName},
      {"dir/../evil", true, PackageFault::kUnsafeName},
      {"dir\\..", true, PackageFault::kUnsafeName},
      {"..\\", false, PackageFault::kUnsafeName},
      {".\\a", true, PackageFault::kUnsafeName},
      {"C:\\Windows\\evil.dll", true, PackageFault::kUnsafeName},
      {"C:evil", true, PackageFault::kUnsafeName},
      {"a:stream", true, PackageFault::kUnsafeName},
      {"\\abs", true, PackageFault::kUnsafeName},
      {"/abs", true, PackageFault::kUnsafeName},
      {"\\\\server\\share\\x", true, PackageFault::kUnsafeName},
      {"", true, PackageFault::kMalformedName},
      {"", false, PackageFault::kMalformedName},
      {"dir", false, PackageFault::kMalformedName},
      {"dir/", false, PackageFault::kMalformedName},
      {"a.txt\\", true, PackageFault::kMalformedName},
      {"a\\\\b", true, PackageFault::kMalformedName},
      // A backslash that a double-byte code page reads as a character's second byte
      // ("\x95\x5C" is one character in code page 932).
      {"\x95\\a.txt", true, PackageFault::kMalformedName},
      {"dir\\a\x95\\", false, PackageFault::kMalformedName},
      {"a\x95\\b\\", false, PackageFault::kMalformedName},
      {"dir\\\x95\x40.txt", true, PackageFault::kNone},
      {"\x95\x40\\a", true, PackageFault::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("name '") + c.name + "' isFile " + (c.isFile ? "1" : "0"));
    // The length is passed apart from the text. No name in the table holds a zero byte, so strlen
    // measures each one whole.
    EXPECT_EQ(package::CheckEntryName(c.name, std::strlen(c.name), c.isFile), c.expected);
  }
}

// A small valid package: a folder, three files (one empty), and a name at the stream's end.
std::vector<StreamItem> BaseItems() {
  // The order is relied on: edits in kMalformed address entries by index (1 is dir\a.txt, 2 the
  // empty file, 3 b.bin), and the folder has to come before the files inside it. Adding an entry
  // would also change what the case that sets fileCount to 5 means, as that is one more than the
  // four entries here.
  return {
      {false, "dir\\", ""},
      {true, "dir\\a.txt", "alpha alpha alpha"},
      {true, "dir\\empty", ""},
      {true, "b.bin", SomeBytes(3000, 1)},
  };
}

std::vector<std::uint8_t> Compress(const Stream& s, bool endMarker = false) {
  const auto part = static_cast<std::uint32_t>(s.bytes.size() / 5);
  // The last chunk takes the remainder of the division, so the five sizes always add up to the
  // stream's length. A stream of 3003 bytes gives four chunks of 600 and one of 603.
  std::uint32_t sizes[5] = {part, part, part, part,
                            static_cast<std::uint32_t>(s.bytes.size() - 4 * part)};
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(
      packer::CompressPackage(s.header, s.bytes, sizes, out, packer::PackOptions(), endMarker));
  return out;
}

// The chunk records follow the header directly, one after another. The pointer goes into the
// vector's own memory, so it must not be kept across a call that resizes the vector.
std::uint8_t* ChunkField(std::vector<std::uint8_t>& p, unsigned chunk, unsigned offset) {
  return &p[package::kHeaderSize + chunk * package::kChunkRecordSize + offset];
}
void SetChunkField(std::vector<std::uint8_t>& p, unsigned chunk, unsigned offset, std::uint32_t v) {
  platform::StoreU32(ChunkField(p, chunk, offset), v);
}
std::uint32_t ChunkValue(std::vector<std::uint8_t>& p, unsigned chunk, unsigned offset) {
  return U32At(ChunkField(p, chunk, offset));
}
// Byte offsets within a chunk record: four 32-bit numbers, then the LZMA props bytes, which are
// edited one by one through ChunkField.
constexpr unsigned kPackedSize = 0, kPackedOffset = 4, kUnpackedSize = 8, kPropsSizeField = 12,
                   kProps = 16;
// Byte offsets within the package header, for SetHeaderField and HeaderValue. Only the fields that
// the cases edit are listed.
constexpr unsigned kEntryCount = 0, kFileCount = 4, kUnpackedTotal = 12;

void SetHeaderField(std::vector<std::uint8_t>& p, unsigned offset, std::uint32_t v) {
  platform::StoreU32(&p[offset], v);
}
std::uint32_t HeaderValue(std::vector<std::uint8_t>& p, unsigned offset) {
  return U32At(&p[offset]);
}

// The entry table opens the plain stream, so entry 2 starts at twice kEntrySize. The table gets
// compressed along with the rest, which is why this works on a Stream and not on the finished
// package. The edits use offset 4 for the name's offset, 8 and 16 for the data's offset and size,
// and 20 for the content check.
void SetEntryField(Stream& s, unsigned entry, unsigned offset, std::uint32_t v) {
  platform::StoreU32(&s.bytes[entry * package::kEntrySize + offset], v);
}

// The place of the edit decides which check can see it. A change to the stream is packed like good
// data, so decoding succeeds and the checks on entries and content are reached; a change to the
// package hits the header, the chunk table or the decoding itself.
struct MalformedCase {
  const char* label;
  std::vector<StreamItem> items;                    // empty: BaseItems()
  void (*editStream)(Stream&);                      // before compression, may be null
  void (*editPackage)(std::vector<std::uint8_t>&);  // after compression, may be null
  // Whether the chunk streams are written with an LZMA end marker. It matters to the cases about
  // leftover or missing bytes, because a decoder notices those differently with and without one.
  bool endMarker;
  PackageFault expected;
  // A damaged stream or file (not a broken format) is refused as such.
  platform::ErrorCode code = platform::kErrorInvalidData;
};

// Grows the last chunk's stream by `extra` bytes of 0x5A at the package's end.
void AppendToLastChunk(std::vector<std::uint8_t>& p, std::uint32_t extra) {
  // The record has to grow with the package, or the new bytes would lie outside the chunk and its
  // decoder would not see them. This works for the last chunk because its data ends the package.
  p.insert(p.end(), extra, 0x5A);
  SetChunkField(p, 4, kPackedSize, ChunkValue(p, 4, kPackedSize) + extra);
}

// The last chunk claims `fewer` bytes less than it holds, and the total with it.
void ClaimLessInLastChunk(std::vector<std::uint8_t>& p, std::uint32_t fewer) {
  // Both numbers drop together, so the total still equals the sum of the chunks. With the chunk
  // alone changed, the package would be refused as kTotalMismatch before anything was decoded.
  SetChunkField(p, 4, kUnpackedSize, ChunkValue(p, 4, kUnpackedSize) - fewer);
  SetHeaderField(p, kUnpackedTotal, HeaderValue(p, kUnpackedTotal) - fewer);
}

// Each case names the one check that must refuse it, so an edit has to leave the checks before
// that one satisfied. Some numbers look harmless if arithmetic is cut to 32 bits: 0x0AAAAAAB
// entries of 24 bytes make 4294967304, which would shrink to 8 and seem to fit the stream.
const MalformedCase kMalformed[] = {
    // Truncations.
    {"empty", {}, nullptr, [](auto& p) { p.clear(); }, false, PackageFault::kTooSmall},
    {"header only", {}, nullptr, [](auto& p) { p.resize(16); }, false, PackageFault::kTooSmall},
    {"chunk table cut",
     {},
     nullptr,
     [](auto& p) { p.resize(135); },
     false,
     PackageFault::kTooSmall},
    {"last chunk cut by one byte",
     {},
     nullptr,
     [](auto& p) { p.pop_back(); },
     false,
     PackageFault::kChunkOutOfBounds},
    {"only the chunk table",
     {},
     nullptr,
     [](auto& p) { p.resize(136); },
     false,
     PackageFault::kChunkOutOfBounds},
    // Header and chunk table.
    {"packedOffset wraps in 32 bits",
     {},
     nullptr,
     [](auto& p) { SetChunkField(p, 2, kPackedOffset, 0xFFFFFFF0u); },
     false,
     PackageFault::kChunkOutOfBounds},
    {"packedSize beyond the package",
     {},
     nullptr,
     [](auto& p) { SetChunkField(p, 1, kPackedSize, 0xFFFFFFFFu); },
     false,
     PackageFault::kChunkOutOfBounds},
    {"packedSize below five",
     {},
     nullptr,
     [](auto& p) { SetChunkField(p, 3, kPackedSize, 4); },
     false,
     PackageFault::kChunkTooShort},
    {"propsSize four",
     {},
     nullptr,
     [](auto& p) { SetChunkField(p, 0, kPropsSizeField, 4); },
     false,
     PackageFault::kBadPropsSize},
    {"propsSize six",
     {},
     nullptr,
     [](auto& p) { SetChunkField(p, 4, kPropsSizeField, 6); },
     false,
     PackageFault::kBadPropsSize},
    {"props byte 225",
     {},
     nullptr,
     [](auto& p) { *ChunkField(p, 2, kProps) = 225; },
     false,
     PackageFault::kBadPropsByte},
    {"unpackedTotal one more than the chunks",
     {},
     nullptr,
     [](auto& p) { SetHeaderField(p, kUnpackedTotal, HeaderValue(p, kUnpackedTotal) + 1); },
     false,
     PackageFault::kTotalMismatch},
    {"unpackedSize values wrap in 32 bits",
     {},
     nullptr,
     [](auto& p) {
       SetChunkField(p, 0, kUnpackedSize, 0xFFFFFFFFu);
       SetChunkField(p, 1, kUnpackedSize, HeaderValue(p, kUnpackedTotal) + 2);
     },
     false,
     PackageFault::kTotalMismatch},
    {"output buffer size wraps",
     {},
     nullptr,
     [](auto& p) {
       std::uint32_t others = 0;
       for (unsigned k = 1; k < 5; ++k) others += ChunkValue(p, k, kUnpackedSize);
       // Chunk 0 takes what the other four leave, so the sizes add up to exactly 0xFFFFFFFF, the
       // total set next. The total check passes, and the refusal has to come from the size of the
       // buffer.
       SetChunkField(p, 0, kUnpackedSize, 0xFFFFFFFFu - others);
       SetHeaderField(p, kUnpackedTotal, 0xFFFFFFFFu);
     },
     false,
     PackageFault::kBufferTooLarge},
    {"entry table larger than the stream",
     {},
     nullptr,
     [](auto& p) { SetHeaderField(p, kEntryCount, HeaderValue(p, kUnpackedTotal) / 24 + 1); },
     false,
     PackageFault::kTableTooLarge},
    {"entryCount * 24 wraps in 32 bits",
     {},
     nullptr,
     [](auto& p) { SetHeaderField(p, kEntryCount, 0x0AAAAAABu); },
     false,
     PackageFault::kTableTooLarge},
    {"fileCount above entryCount",
     {},
     nullptr,
     [](auto& p) { SetHeaderField(p, kFileCount, 5); },
     false,
     PackageFault::kFileCountTooHigh},
    // Decoding.
    {"chunk stream cut short",
     {},
     nullptr,
     [](auto& p) { SetChunkField(p, 4, kPackedSize, 5); },
     false,
     PackageFault::kChunkShort,
     platform::kErrorCrc},
    {"chunk claims more than it holds",
     {},
     nullptr,
     [](auto& p) {
       // Chunk and total grow by the same 100, which keeps the layout consistent. The fault then
       // shows only in decoding, when the end marker arrives 100 bytes before the claimed size is
       // reached.
       SetChunkField(p, 2, kUnpackedSize, ChunkValue(p, 2, kUnpackedSize) + 100);
       SetHeaderField(p, kUnpackedTotal, HeaderValue(p, kUnpackedTotal) + 100);
     },
     true,
     PackageFault::kChunkShort,
     platform::kErrorCrc},
    // A chunk must end right after its unpackedSize bytes.
    {"bytes left over after a stream without end marker",
     {},
     nullptr,
     [](auto& p) { AppendToLastChunk(p, 3); },
     false,
     PackageFault::kChunkUnclean,
     platform::kErrorCrc},
    {"bytes left over after the end marker",
     {},
     nullptr,
     [](auto& p) { AppendToLastChunk(p, 1); },
     true,
     PackageFault::kChunkUnclean,
     platform::kErrorCrc},
    {"chunk claims less than it holds, no end marker",
     {},
     nullptr,
     [](auto& p) { ClaimLessInLastChunk(p, 1); },
     false,
     PackageFault::kChunkUnclean,
     platform::kErrorCrc},
    {"chunk claims less than it holds, end marker",
     {},
     nullptr,
     [](auto& p) { ClaimLessInLastChunk(p, 1); },
     true,
     PackageFault::kChunkUnclean,
     platform::kErrorCrc},
    {"end marker cut",
     {},
     nullptr,
     [](auto& p) { SetChunkField(p, 4, kPackedSize, ChunkValue(p, 4, kPackedSize) - 1); },
     true,
     PackageFault::kChunkUnclean,
     platform::kErrorCrc},
    {"range coder's first byte not zero",
     {},
     nullptr,
     [](auto& p) { p[ChunkValue(p, 1, kPackedOffset)] = 0x80; },
     false,
     PackageFault::kChunkDecodeFailed},
    // Content.
    {"a file's content differs from its check",
     {},
     [](Stream& s) {
       // The checks must be set while the content is intact. Flipping the bit first would give a
       // check that matches the damaged data, and there would be nothing to find. Byte 1500 lies
       // in the middle of b.bin's 3000.
       AddChecks(s);
       s.bytes[EntryOf(s.bytes, 3).dataOffset + 1500] ^= 0x01;
     },
     nullptr,
     false,
     PackageFault::kContentMismatch,
     platform::kErrorCrc},
    {"an empty file's check is not zero",
     {},
     [](Stream& s) {
       // The edit comes after AddChecks so that it is not overwritten. Entry 2 is the empty file,
       // whose CRC-32 is 0, so a stored 1 cannot be right.
       AddChecks(s);
       SetEntryField(s, 2, 20, 1);
     },
     nullptr,
     false,
     PackageFault::kContentMismatch,
     platform::kErrorCrc},
    // Entry table.
    {"fileCount one too high",
     {},
     [](Stream& s) { ++s.header.fileCount; },
     nullptr,
     false,
     PackageFault::kFileCountMismatch},
    {"fileCount one too low",
     {},
     [](Stream& s) { --s.header.fileCount; },
     nullptr,
     false,
     PackageFault::kFileCountMismatch},
    {"nameOffset at the stream's end",
     {},
     [](Stream& s) { SetEntryField(s, 2, 4, s.header.unpackedTotal); },
     nullptr,
     false,
     PackageFault::kNameOutOfBounds},
    {"last name without its zero byte",
     {},
     [](Stream& s) {
       s = BuildStream(BaseItems(), false);  // the stream ends with the last name's zero
       // With the closing zero replaced, the name runs up to the stream's end. The length does not
       // change, so unpackedTotal still fits.
       s.bytes.back() = 'x';
     },
     nullptr,
     false,
     PackageFault::kNameUnterminated},
    {"file data beyond the stream",
     {},
     [](Stream& s) { SetEntryField(s, 3, 8, s.header.unpackedTotal - 10); },
     nullptr,
     false,
     PackageFault::kDataOutOfBounds},
    {"file data range wraps in 32 bits",
     {},
     [](Stream& s) {
       // The end of this range is 0xFFFFFFF0 + 0x20 = 0x100000010. Cut to 32 bits it would be
       // 0x10, which seems to lie inside the stream, so the bounds check must not add in 32 bits.
       SetEntryField(s, 1, 8, 0xFFFFFFF0u);
       SetEntryField(s, 1, 16, 0x20u);
     },
     nullptr,
     false,
     PackageFault::kDataOutOfBounds},
    {"name with ..",
     {{true, "..\\evil.txt", "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kUnsafeName},
    {"name with a colon",
     {{true, "a:evil.txt", "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kUnsafeName},
    {"name with a drive",
     {{true, "C:\\evil.txt", "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kUnsafeName},
    {"absolute name",
     {{true, "\\evil.txt", "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kUnsafeName},
    {"folder without its backslash",
     {{false, "dir", ""}},
     nullptr,
     nullptr,
     false,
     PackageFault::kMalformedName},
    {"name longer than any path the engine can create",
     {{true, std::string(package::kMaxEntryNameLength + 1, 'n'), "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kMalformedName},
    // Names that Windows takes for one path, and folders that must come first.
    {"two names that differ in letter case",
     {{true, "Readme.txt", "a"}, {true, "README.TXT", "b"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kTwinPath},
    {"twin folders in another letter case",
     {{false, "dir\\", ""}, {false, "DIR\\", ""}},
     nullptr,
     nullptr,
     false,
     PackageFault::kTwinPath},
    {"a file and a folder of one path",
     {{true, "x", "file"}, {false, "X\\", ""}},
     nullptr,
     nullptr,
     false,
     PackageFault::kTwinPath},
    {"one path with either separator",
     {{false, "d\\", ""}, {true, "d\\a", "1"}, {true, "d/a", "2"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kTwinPath},
    {"a file before its folder",
     {{true, "dir\\a.txt", "x"}, {false, "dir\\", ""}},
     nullptr,
     nullptr,
     false,
     PackageFault::kFolderMissing},
    {"a file whose folder is never listed",
     {{false, "dir\\", ""}, {true, "dir\\sub\\a.txt", "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kFolderMissing},
    {"a file below a file",
     {{true, "f", "x"}, {true, "f\\a.txt", "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kFolderMissing},
    {"a device name",
     {{true, "com1.log", "x"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kDeviceName},
    {"x. beside x",
     {{true, "x", "1"}, {true, "x.", "2"}},
     nullptr,
     nullptr,
     false,
     PackageFault::kTrailingDotOrBlank},
};

// The case's package: its stream (or the base items), edited, packed, edited again.
std::vector<std::uint8_t> PackageOf(const MalformedCase& c) {
  // An empty list stands for the base items, so a case cannot ask for a package without entries
  // this way.
  Stream s = BuildStream(c.items.empty() ? BaseItems() : c.items);
  if (c.editStream != nullptr) c.editStream(s);
  std::vector<std::uint8_t> p = Compress(s, c.endMarker);
  if (c.editPackage != nullptr) c.editPackage(p);
  return p;
}

// Each broken invariant or damage is caught by its own check, and the engine then refuses
// the package whole: ERROR_INVALID_DATA (ERROR_CRC for damage), not even the target
// folder created.
TEST(MalformedPackage, IsRefusedWithNothingWritten) {
  // One folder serves the whole table and each case unpacks to the same target in it. If one case
  // left something behind, the existence checks of the cases after it would fail as well.
  ScratchFolder scratch;
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.label);
    const std::vector<std::uint8_t> p = PackageOf(c);
    const auto size = static_cast<std::uint32_t>(p.size());
    EXPECT_EQ(package::DiagnosePackage(View(p), 1u << 20), c.expected)
        << package::PackageFaultName(package::DiagnosePackage(View(p), 1u << 20));
    // As a result: the refusal's code, and the check that refused it.
    const platform::Result checked = package::CheckPackage(View(p), 1u << 20);
    EXPECT_EQ(checked.code(), c.code);
    // The result's text must be the name of the fault, compared as text and not as a pointer. Two
    // cases that share an error code are told apart by it.
    EXPECT_STREQ(checked.what(), package::PackageFaultName(c.expected));

    const std::string target = scratch.Target("out");
    // A copy of exactly the package's size, so that ASan sees any read past its end.
    std::vector<std::uint8_t> exact(p);
    // Spare capacity would hide a read past the end, because that memory would still belong to the
    // vector.
    exact.shrink_to_fit();
    const std::uint8_t none = 0;
    // For the empty package, data() of the vector may be null. A pointer to one real byte with
    // size 0 is passed instead, so the case tests the size and not a null pointer.
    const platform::Result unpacked = package::UnpackPackage(
        platform::ByteView(exact.empty() ? &none : exact.data(), size), target.c_str());
    EXPECT_EQ(unpacked.code(), c.code);
    EXPECT_STREQ(unpacked.what(), package::PackageFaultName(c.expected));
    EXPECT_FALSE(fs::exists(scratch.path() / "out"));
    // This is where "..\evil.txt" would land when unpacked into out: one level up, beside the
    // target.
    EXPECT_FALSE(fs::exists(scratch.path() / "evil.txt"));
  }
}

// The unedited fixtures of the table above are sound, so each case breaks one thing only.
TEST(MalformedPackage, FixturesAreSoundBeforeTheirEdit) {
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.label);
    if (!c.items.empty()) continue;  // the unsafe names are the edit itself
    Stream s = BuildStream(BaseItems());
    // Packed with the case's own endMarker setting, so the base package is shown to be accepted
    // with end markers and without.
    std::vector<std::uint8_t> p = Compress(s, c.endMarker);
    EXPECT_EQ(package::DiagnosePackage(View(p), 1u << 20), PackageFault::kNone);
  }
}

// Decoding in pieces must decide exactly as the engine's one-call decoding does, or inspect
// would judge packages the stub reads differently.
struct PiecesResult {
  platform::ErrorCode result;
  std::size_t produced;
  std::vector<std::uint8_t> bytes;
};

// Returns the outcome of decoding in pieces and puts that of the one-call decoder into whole, both
// from the same input. The source must hold sourceSize bytes and props kPropsSize bytes.
PiecesResult DecodeBoth(const std::uint8_t* source, std::uint32_t sourceSize,
                        const std::uint8_t* props, std::uint32_t unpackedSize,
                        PiecesResult& whole) {
  // The one-call decoder writes straight into this buffer, so it needs the full claimed size up
  // front. Afterwards it is cut to what was produced, which makes it comparable with the collected
  // pieces.
  whole.bytes.assign(unpackedSize, 0);
  const platform::ByteView packed(source, sourceSize);
  const platform::ByteView properties(props, package::kPropsSize);
  whole.result = package::LzmaDecodeWhole(packed, properties, whole.bytes.data(), unpackedSize,
                                          whole.produced, package::HeapAllocator())
                     .code();
  whole.bytes.resize(whole.produced);
  PiecesResult pieces{};
  pieces.result = package::LzmaDecodePieces(
                      packed, properties, unpackedSize,
                      [](void* context, const std::uint8_t* data, std::size_t size) {
                        // Appending copies each piece during the call, so the collected bytes do
                        // not depend on the decoder's window, which is reused as decoding goes on.
                        auto* out = static_cast<std::vector<std::uint8_t>*>(context);
                        out->insert(out->end(), data, data + size);
                        return true;
                      },
                      &pieces.bytes, pieces.produced, package::HeapAllocator())
                      .code();
  return pieces;
}

// Reuses the damaged packages for a different question: not which fault they have, but whether the
// two decoders agree on each chunk, sound or broken.
TEST(LzmaDecodePieces, DecidesAsTheOneCallDecoderOnEveryFixture) {
  for (const MalformedCase& c : kMalformed) {
    SCOPED_TRACE(c.label);
    const std::vector<std::uint8_t> p = PackageOf(c);
    package::PackageReader reader(View(p));
    if (reader.CheckLayout() != PackageFault::kNone) continue;  // refused before any decoding
    const package::PackageLayout& layout = reader.layout();
    for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
      const package::ChunkRecord& chunk = layout.chunks[k];
      PiecesResult whole{};
      // Offset and size can be used without a further test because CheckLayout has already refused
      // chunks that reach outside the package.
      const PiecesResult pieces = DecodeBoth(p.data() + chunk.packedOffset, chunk.packedSize,
                                             chunk.props, chunk.unpackedSize, whole);
      // The verdict is compared for failing chunks too; the lengths and bytes only when decoding
      // succeeded.
      EXPECT_EQ(pieces.result, whole.result) << "chunk " << k;
      if (whole.result != 0) continue;  // see below
      EXPECT_EQ(pieces.produced, whole.produced) << "chunk " << k;
      EXPECT_EQ(pieces.bytes, whole.bytes) << "chunk " << k;
    }
  }
}

// A chunk far longer than its dictionary goes round the window many times; damaged or cut
// short, it fails the same way in both decoders.
TEST(LzmaDecodePieces, WrapsItsWindowAndFailsAsTheOneCallDecoder) {
  std::vector<std::uint8_t> data;
  // A full round of 977 lines takes about 31000 bytes, more than the 4096-byte dictionary set
  // below, so matches come from the wording that nearby lines share. The loop may run a little
  // past 300000, which is why later code uses data.size().
  for (std::uint32_t i = 0; data.size() < 300000; ++i) {
    const std::string line = "line " + std::to_string(i % 977) + " of a text that repeats\n";
    data.insert(data.end(), line.begin(), line.end());
  }
  packer::LzmaEncodeSettings settings;
  settings.dictionarySize = 4096;  // the smallest: back-references cross the window's edge
  std::size_t packedSize = data.size() + 4096;
  std::vector<std::uint8_t> packed(packedSize);
  std::uint8_t encodedProps[package::kPropsSize];
  ASSERT_TRUE(packer::LzmaEncodeStream(View(data), settings, packed.data(), packedSize,
                                       encodedProps, package::HeapAllocator()));
  packed.resize(packedSize);
  // Makes sure that the test does what it is for: with a window of 4096 bytes, some 300000 bytes
  // go round it more than 70 times. A window as large as the data would never wrap.
  ASSERT_EQ(package::LzmaWindowSize(platform::ByteView(encodedProps, package::kPropsSize),
                                    static_cast<std::uint32_t>(data.size())),
            4096u);
  struct Case {
    const char* label;
    // Keeps the start of the stream. Half of it ends in the middle of the data, and 4 bytes are
    // fewer than the five that an LZMA range coder reads before its first symbol.
    std::size_t cut;             // bytes of the stream kept
    std::size_t garbleAt;        // 0: none
    std::uint32_t unpackedSize;  // what the record claims
  } cases[] = {
      {"whole", packed.size(), 0, static_cast<std::uint32_t>(data.size())},
      {"claims less than it holds", packed.size(), 0, 123457},
      {"claims more than it holds", packed.size(), 0, static_cast<std::uint32_t>(data.size()) + 99},
      {"cut short", packed.size() / 2, 0, static_cast<std::uint32_t>(data.size())},
      {"garbled", packed.size(), packed.size() / 3, static_cast<std::uint32_t>(data.size())},
      {"shorter than the range coder's start", 4, 0, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case works on its own copy, so the garbling of one does not reach the next.
    std::vector<std::uint8_t> stream(packed.begin(), packed.begin() + c.cut);
    if (c.garbleAt != 0)
      std::fill(stream.begin() + c.garbleAt, stream.begin() + c.garbleAt + 16, 0xFF);
    PiecesResult whole{};
    const PiecesResult pieces = DecodeBoth(stream.data(), static_cast<std::uint32_t>(stream.size()),
                                           encodedProps, c.unpackedSize, whole);
    EXPECT_EQ(pieces.result, whole.result);
    // After an error the decoder leaves its position where its last call began, and the
    // calls differ; the check then looks at the error alone.
    if (whole.result != 0) continue;
    EXPECT_EQ(pieces.produced, whole.produced);
    EXPECT_EQ(pieces.bytes, whole.bytes);
  }
}

// Paths against the system's limits behind the target folder: a file's path must stay
// under MAX_PATH, a folder's under MAX_PATH - 12; the verdict depends on the target.
TEST(CheckPackage, PathsMustFitTheSystemLimitUnderTheTarget) {
  // The name is 200 + 1 + 40 = 241 characters long. Both parts stay short enough to be valid
  // components, so only the whole path can be at fault.
  const std::string folder(200, 'd');
  const std::string file = folder + "\\" + std::string(40, 'f');  // 241 characters
  const std::vector<std::uint8_t> p =
      Compress(BuildStream({{false, folder + "\\", ""}, {true, file, "x"}}));
  struct Case {
    // Counts what stands in front of the entry's name. With 18 the file's path has 18 + 241 = 259
    // characters, just below MAX_PATH (260); with 19 it reaches 260 and is refused. At 47 the
    // folder reaches 47 + 201 = 248, its own limit.
    std::size_t targetLength;
    PackageFault expected;
  } cases[] = {
      {0, PackageFault::kNone},
      {18, PackageFault::kNone},         // file path 259 characters: fits
      {19, PackageFault::kPathTooLong},  // 260
      {47, PackageFault::kPathTooLong},  // folder path 248 with its backslash
      {46, PackageFault::kPathTooLong},  // file path still too long
  };
  for (const Case& c : cases) {
    EXPECT_EQ(package::DiagnosePackage(View(p), 1u << 20, c.targetLength), c.expected)
        << c.targetLength;
  }
}

TEST(CheckPackage, FoldersMatchTheirFilesWhateverTheLetterCase) {
  const std::vector<std::uint8_t> p = Compress(BuildStream({{false, "Dir\\", ""},
                                                            {false, "Dir\\Sub\\", ""},
                                                            {true, "dIR\\sub\\a.txt", "x"},
                                                            {true, "dir/b.txt", "y"}}));
  EXPECT_EQ(package::DiagnosePackage(View(p), 1u << 20), PackageFault::kNone);
}

// Counts what goes by, and can stop the decoding after its first piece.
struct Tap {
  std::uint64_t bytes = 0;
  unsigned pieces = 0;
  bool stopAfterFirst = false;
  // The return value tells the decoder whether to go on. A piece is counted before the answer is
  // given, so a tap that stops at once still shows one piece.
  bool Take(const std::uint8_t*, std::size_t size) {
    bytes += size;
    ++pieces;
    return !stopAfterFirst;
  }
};

// A holder whose structure limit is its user's, and which hands every piece on.
class TappedStream : public package::SequentialStream {
 public:
  // The first limit is the largest 32-bit number, which leaves structureLimit as the one that
  // decides in these tests. The counters are read from tap after reading, so the tap has to
  // outlive the stream.
  TappedStream(std::uint32_t structureLimit, Tap& tap)
      : package::SequentialStream(0xFFFFFFFFu, structureLimit), sink_(tap) {}
  void DecodeChunks(const package::PackageReader& reader,
                    PackageFault (&faults)[package::kChunkCount]) override {
    // Chunks are decoded in order and the loop ends at the first fault, which stays in its slot of
    // faults. Later slots are not written here, and no later chunk reaches the sink.
    for (std::uint32_t k = 0; k < package::kChunkCount; ++k) {
      faults[k] = DecodeNext(reader, k, &sink_);
      if (faults[k] != PackageFault::kNone) return;
    }
  }

 private:
  package::DecodedSink sink_;
};

// The limit covers the table and the names the table's checks read: the table alone is
// 2 * 24 bytes here, the names lie beyond it.
TEST(SequentialStream, RefusesATableAndNamesBeyondItsLimitAndHandsOnEveryPiece) {
  // Two entries give a table of 48 bytes. A limit of 47 therefore fails on the table itself, and
  // 48 holds the table but not one byte of the names behind it.
  const Stream s = BuildStream({{true, "a.txt", "alpha"}, {true, "b.txt", SomeBytes(5000, 3)}});
  const std::vector<std::uint8_t> p = Compress(s);
  struct Case {
    std::uint32_t limit;
    PackageFault expected;
  } cases[] = {
      {47, PackageFault::kBufferTooLarge},  // not even the table
      {48, PackageFault::kBufferTooLarge},  // the table, none of the names
      {static_cast<std::uint32_t>(package::kMaxStructureBytes), PackageFault::kNone},
  };
  for (const Case& c : cases) {
    // A new tap for each case, so its counters start at zero and the byte count belongs to this
    // reading alone.
    Tap tap;
    TappedStream stream(c.limit, tap);
    package::PackageReader reader(View(p));
    EXPECT_EQ(reader.Read(stream), c.expected) << c.limit;
    if (c.expected == PackageFault::kNone) {
      // The total equals the plain stream's length, so the limit on the structure does not hold
      // back the file data from the sink. It is checked only where the reading succeeds.
      EXPECT_EQ(tap.bytes, s.bytes.size());
    }
  }
  // A tap that stops the decoding fails the chunk as a sink that stops it does.
  Tap stopping;
  // Must be set before the reading starts, since the tap's answer to the very first piece is what
  // stops the decoding.
  stopping.stopAfterFirst = true;
  TappedStream stream(static_cast<std::uint32_t>(package::kMaxStructureBytes), stopping);
  package::PackageReader reader(View(p));
  EXPECT_EQ(reader.Read(stream), PackageFault::kChunkDecodeFailed);
  // Exactly one piece shows that the stop took effect at once: neither the rest of that chunk nor
  // the following chunks were handed on.
  EXPECT_EQ(stopping.pieces, 1u);
}

}  // namespace
