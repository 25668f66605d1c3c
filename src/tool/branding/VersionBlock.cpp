/*
 * Turns a version resource into a VersionBlock and back, with the version-number and text
 * conversions that go with it. Parsing decodes one node at a time with ReadNode, while
 * ForEachChild walks the children and hands each to a lambda that fills the block. Writing goes
 * through Writer: Begin leaves a gap for a node's length, and End fills it once the contents are
 * there. Alignment counts from the resource's first byte, so the readers take the whole resource
 * plus an offset.
 */
#include "branding/VersionBlock.h"

#include <cstdio>
#include <string>

#include "platform/little_endian.h"
#include "platform/platform.h"

namespace branding {

namespace {

using platform::ByteView;
using platform::Result;

constexpr std::uint16_t kBinary = 0;
constexpr std::uint16_t kText = 1;
constexpr std::size_t kMaxLength = 0xFFFF;

Result Unsound(const char* what) { return Result::Failure(platform::kErrorInvalidData, what); }

std::size_t Align4(std::size_t x) { return (x + 3) & ~static_cast<std::size_t>(3); }

// One node of the block: wLength, wValueLength, wType, the key, then the value and the
// children, each on a 4-byte boundary from the resource's start.
struct Node {
  std::u16string key;
  std::uint16_t type = kBinary;
  std::uint16_t valueLength = 0;
  ByteView value;
  std::size_t childrenOffset = 0;
};

// Collects units up to the zero that ends the key and leaves `at` just past it. Reaching `end`
// first is a failure, so a key cannot run into the next node.
bool ReadKey(ByteView view, std::size_t& at, std::size_t end, std::u16string& key) {
  key.clear();
  for (;;) {
    std::uint16_t unit = 0;
    if (at + 2 > end || !view.ReadU16(at, unit)) return false;
    at += 2;
    if (unit == 0) return true;
    key.push_back(static_cast<char16_t>(unit));
  }
}

// The node at `at` of `whole`; `length` its wLength.
bool ReadNode(ByteView whole, std::size_t at, Node& node, std::size_t& length) {
  std::uint16_t wLength = 0;
  // The three header fields take 6 bytes. A smaller wLength would put `end` before the key, and
  // this minimum also keeps ForEachChild moving forward.
  if (!whole.ReadU16(at, wLength) || !whole.ReadU16(at + 2, node.valueLength) ||
      !whole.ReadU16(at + 4, node.type) || wLength < 6 || !whole.Has(at, wLength)) {
    return false;
  }
  length = wLength;
  const std::size_t end = at + wLength;
  std::size_t p = at + 6;
  if (!ReadKey(whole, p, end, node.key)) return false;
  p = Align4(p);
  // Text values count UTF-16 units, binary ones bytes: a length of 5 means 10 bytes of text.
  std::size_t valueBytes = node.type == kText ? 2u * node.valueLength : node.valueLength;
  // wLength may leave out the padding after the key. If the key and the node both end at 26,
  // Align4 gives 28, and `end - p` below would wrap around without this clamp.
  if (p > end) p = end;
  if (valueBytes > end - p) valueBytes = end - p;  // text lengths are often miscounted
  node.value = ByteView(whole.data() + p, valueBytes);
  p = Align4(p + valueBytes);
  node.childrenOffset = p < end ? p : end;
  return true;
}

// Calls `visit(child, childEnd)` for each child of a node whose children lie at `offset`
// (from the resource's start) up to `end`.
template <typename Visit>
bool ForEachChild(ByteView whole, std::size_t offset, std::size_t end, Visit visit) {
  std::size_t at = Align4(offset);
  while (at + 6 <= end) {
    // Some writers pad a node's end with zeros beyond its last child.
    std::uint16_t next = 0;
    if (whole.ReadU16(at, next) && next == 0) break;
    Node child;
    std::size_t length = 0;
    if (!ReadNode(whole, at, child, length) || at + length > end) return false;
    if (!visit(child, at + length)) return false;
    // A length does not count the padding after its node: a child at 40 with length 30 ends at 70,
    // and the next starts at 72.
    at = Align4(at + length);
  }
  return true;
}

// Stops at the first zero unit or at the value's end, so a missing terminator is accepted; an odd
// last byte is ignored.
std::u16string TextOf(ByteView value) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    std::uint16_t unit = 0;
    if (!value.ReadU16(i, unit) || unit == 0) break;
    text.push_back(static_cast<char16_t>(unit));
  }
  return text;
}

// Writing.
struct Writer {
  std::vector<std::uint8_t>& out;
  void Pad() {
    while (out.size() % 4 != 0) out.push_back(0);
  }
  void Put16(std::uint16_t v) { platform::AppendU16(out, v); }
  void Put32(std::uint32_t v) { platform::AppendU32(out, v); }
  void PutText(const std::u16string& s) {
    for (const char16_t c : s) Put16(static_cast<std::uint16_t>(c));
    Put16(0);
  }
  // Starts a node; returns where its length goes.
  std::size_t Begin(std::uint16_t valueLength, std::uint16_t type, const std::u16string& key) {
    // Done before `start` is taken, so the padding between siblings counts in the parent's length
    // but not in this node's.
    Pad();
    const std::size_t start = out.size();
    Put16(0);
    Put16(valueLength);
    Put16(type);
    PutText(key);
    Pad();
    return start;
  }
  // Measures from `start` to the current end of `out`, so call it after the node's value and
  // children and before the next sibling's Begin. False when the length does not fit its 16-bit
  // field.
  bool End(std::size_t start) {
    const std::size_t length = out.size() - start;
    if (length > kMaxLength) return false;
    // Indexed afresh, because the vector may have moved its bytes since Begin.
    platform::StoreU16(&out[start], static_cast<std::uint16_t>(length));
    return true;
  }
};

void SetVersionWords(std::uint32_t* words, const std::uint16_t (&parts)[4]) {
  words[0] = (static_cast<std::uint32_t>(parts[0]) << 16) | parts[1];
  words[1] = (static_cast<std::uint32_t>(parts[2]) << 16) | parts[3];
}

void GetVersionWords(const std::uint32_t* words, std::uint16_t (&parts)[4]) {
  parts[0] = static_cast<std::uint16_t>(words[0] >> 16);
  parts[1] = static_cast<std::uint16_t>(words[0]);
  parts[2] = static_cast<std::uint16_t>(words[1] >> 16);
  parts[3] = static_cast<std::uint16_t>(words[1]);
}

}  // namespace

VersionBlock VersionBlock::Empty() {
  VersionBlock block;
  block.fixed[0] = kFixedInfoSignature;
  block.fixed[1] = 0x00010000;  // structure version 1.0
  block.fixed[6] = 0x3F;        // flags mask
  block.fixed[8] = 0x00040004;  // VOS_NT_WINDOWS32
  block.fixed[9] = 1;           // VFT_APP
  // This key and the word below name the same pair in opposite orders: language 0x0409 comes first
  // in the key but sits in the word's low half, under code page 0x04B0 (1200, UTF-16).
  block.tableKey = u"040904b0";
  block.translations.push_back(0x04B00409u);
  return block;
}

// Compares keys exactly, letter case included, and returns the first match. The pointer goes into
// `strings`, so a Set that appends can invalidate it.
const std::u16string* VersionBlock::Find(const std::u16string& key) const {
  for (const auto& s : strings) {
    if (s.first == key) return &s.second;
  }
  return nullptr;
}

void VersionBlock::Set(const std::u16string& key, const std::u16string& value) {
  for (auto& s : strings) {
    if (s.first == key) {
      s.second = value;
      return;
    }
  }
  strings.emplace_back(key, value);
}

void VersionBlock::SetFileVersion(const std::uint16_t (&parts)[4]) {
  SetVersionWords(fixed + 2, parts);
}
void VersionBlock::SetProductVersion(const std::uint16_t (&parts)[4]) {
  SetVersionWords(fixed + 4, parts);
}
void VersionBlock::FileVersion(std::uint16_t (&parts)[4]) const {
  GetVersionWords(fixed + 2, parts);
}
void VersionBlock::ProductVersion(std::uint16_t (&parts)[4]) const {
  GetVersionWords(fixed + 4, parts);
}

Result ParseVersionBlock(ByteView bytes, VersionBlock& block) {
  // Old contents go first; a failure further down leaves the block partly filled.
  block = VersionBlock();
  Node root;
  std::size_t length = 0;
  if (!ReadNode(bytes, 0, root, length) || root.key != u"VS_VERSION_INFO") {
    return Unsound("The version resource is not one");
  }
  if (root.value.size() < 4 * kFixedInfoWords) return Unsound("The version resource is not one");
  for (unsigned i = 0; i < kFixedInfoWords; ++i) {
    if (!root.value.ReadU32(4 * i, block.fixed[i]))
      return Unsound("The version resource is not one");
  }
  if (block.fixed[0] != kFixedInfoSignature) return Unsound("The version resource is not one");
  // Shared by all calls of readTable, so one table is kept even across several StringFileInfo
  // nodes.
  bool haveTable = false;
  const auto readValue = [&block](const Node& value, std::size_t) {
    block.strings.emplace_back(value.key, TextOf(value.value));
    return true;
  };
  const auto readTable = [&](const Node& table, std::size_t tableEnd) {
    if (haveTable) return true;  // later tables (other languages) are not kept
    haveTable = true;
    block.tableKey = table.key;
    return ForEachChild(bytes, table.childrenOffset, tableEnd, readValue);
  };
  const auto readVar = [&block](const Node& var, std::size_t) {
    if (var.key != u"Translation") return true;
    // Takes whole 4-byte words only: a 10-byte value gives two, and its last 2 bytes are dropped.
    for (std::size_t i = 0; i + 4 <= var.value.size(); i += 4) {
      std::uint32_t word = 0;
      if (!var.value.ReadU32(i, word)) return false;
      block.translations.push_back(word);
    }
    return true;
  };
  const bool read =
      ForEachChild(bytes, root.childrenOffset, length, [&](const Node& child, std::size_t end) {
        if (child.key == u"StringFileInfo") {
          return ForEachChild(bytes, child.childrenOffset, end, readTable);
        }
        if (child.key == u"VarFileInfo")
          return ForEachChild(bytes, child.childrenOffset, end, readVar);
        return true;
      });
  if (!read) return Unsound("The version resource is not one");
  return platform::Success();
}

Result BuildVersionBlock(const VersionBlock& block, std::vector<std::uint8_t>& out) {
  out.clear();
  Writer w{out};
  const Result tooLong =
      Result::Failure(platform::kErrorInsufficientBuffer,
                      "The version values are too long for the version block (64 KiB)");
  // The root stays open until the end, so its length covers everything. A failure leaves the bytes
  // written so far in `out`.
  const std::size_t root = w.Begin(4 * kFixedInfoWords, kBinary, u"VS_VERSION_INFO");
  for (const std::uint32_t word : block.fixed) w.Put32(word);
  const std::size_t info = w.Begin(0, kText, u"StringFileInfo");
  const std::size_t table = w.Begin(0, kText, block.tableKey);
  for (const auto& s : block.strings) {
    // Checked before the cast below, which would turn 65536 into 0. A text of 40000 units passes
    // here, but its 80002 bytes make End refuse the node.
    if (s.second.size() + 1 > kMaxLength) return tooLong;
    const std::size_t value =
        w.Begin(static_cast<std::uint16_t>(s.second.size() + 1), kText, s.first);
    w.PutText(s.second);
    if (!w.End(value)) return tooLong;
  }
  // Both must be closed before VarFileInfo begins, or its bytes would count as theirs.
  if (!w.End(table) || !w.End(info)) return tooLong;
  const std::size_t var = w.Begin(0, kText, u"VarFileInfo");
  const std::size_t translation =
      w.Begin(static_cast<std::uint16_t>(4 * block.translations.size()), kBinary, u"Translation");
  for (const std::uint32_t word : block.translations) w.Put32(word);
  if (!w.End(translation) || !w.End(var) || !w.End(root)) return tooLong;
  return platform::Success();
}

bool ParseVersionText(const std::string& text, std::uint16_t (&parts)[4]) {
  std::uint32_t values[4] = {0, 0, 0, 0};
  unsigned count = 0;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      // `count` is both the number of dots so far and the index of the current part, so a fourth
      // dot must fail before it can index past `values`.
      if (digits == 0 || ++count >= 4) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      values[count] = values[count] * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so at most 65535 is multiplied by ten and 32 bits cannot
      // overflow.
      if (values[count] > 0xFFFF) return false;
      ++digits;
    } else {
      return false;
    }
  }
  // No digits means an empty text or a trailing dot. "1.2" has too few dots; "1.2.3" gives 1, 2,
  // 3, 0.
  if (digits == 0 || count < 2) return false;
  for (unsigned i = 0; i < 4; ++i) parts[i] = static_cast<std::uint16_t>(values[i]);
  return true;
}

std::string VersionText(const std::uint16_t (&parts)[4]) {
  return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
         std::to_string(parts[2]) + "." + std::to_string(parts[3]);
}

std::string ControlCharacterIn(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // C1 controls are U+0080 to U+009F, in UTF-8 0xC2 0x80 to 0xC2 0x9F; other bytes
    // above 0x7F belong to characters beyond them.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
    // For 0xC2 0x85 the second byte is itself the code, reported as "U+0085". A 0x85 after another
    // lead byte belongs to another character, hence the test for 0xC2 below.
    const unsigned code = byte == 0xC2 && next >= 0x80 && next <= 0x9F ? next : byte;
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F && (code == 0x7F || byte == 0xC2))) {
      char name[16];
      std::snprintf(name, sizeof(name), "U+%04X", code);
      return name;
    }
  }
  return std::string();
}

bool Utf8ToUtf16(const std::string& in, std::u16string& out) {
  out.clear();
  std::size_t i = 0;
  while (i < in.size()) {
    const auto b = static_cast<unsigned char>(in[i]);
    std::uint32_t cp = 0;
    std::size_t extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      cp = b & 0x1Fu;
      extra = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      cp = b & 0x0Fu;
      extra = 2;
    } else if (b >= 0xF0 && b <= 0xF4) {
      cp = b & 0x07u;
      extra = 3;
    } else {
      return false;
    }
    // Keeps the loop below inside `in` when the text ends in mid-character.
    if (extra > in.size() - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xE2 0x82 0xAC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper bits give 0xD83D and lower ten bits 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return true;
}

// Has no failure result: a surrogate without its partner becomes U+FFFD, so such text does not
// survive a round trip.
std::string Utf16ToUtf8(const std::u16string& in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // a lone surrogate
    }
    // The code point's size picks one to four bytes; U+20AC takes three, 0xE2 0x82 0xAC.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

}  // namespace branding
