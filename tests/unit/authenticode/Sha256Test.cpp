/*
 * Checks the SHA-256 code against fixed digests, feeding each message in several piece sizes.
 * Since the expected digest is the same for every size, a fault in carrying a partial block from
 * one update to the next shows up as a mismatch. A helper turns the raw digest into lower-case hex
 * so that it compares directly with the table.
 */
#include "authenticode/Sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string Hex(const std::uint8_t (&digest)[authenticode::kSha256Size]) {
  std::string text;
  // Two hex digits and the terminating zero that snprintf writes.
  char pair[3];
  for (const std::uint8_t b : digest) {
    std::snprintf(pair, sizeof(pair), "%02x", b);
    text += pair;
  }
  return text;
}

// Fed in pieces of `piece` bytes, so that a piece crosses the 64-byte blocks.
std::string DigestOf(const std::string& text, std::size_t piece) {
  authenticode::Sha256 hash;
  // The piece must not be 0, or the loop would not advance. Empty text skips the loop, so the
  // digest is then finished without any update.
  for (std::size_t at = 0; at < text.size(); at += piece) {
    const std::size_t take = std::min(piece, text.size() - at);
    hash.Update(reinterpret_cast<const std::uint8_t*>(text.data()) + at, take);
  }
  std::uint8_t digest[authenticode::kSha256Size];
  hash.Final(digest);
  return Hex(digest);
}

// FIPS 180-4's examples, and the lengths around the padding's boundary (55 bytes still
// fit the length in the last block, 56 do not).
TEST(Sha256, KnownAnswers) {
  struct Case {
    std::string text;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    // The largest piece, 1048576 bytes, exceeds the longest message, so there everything goes into
    // one update.
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1} << 20}) {
      EXPECT_EQ(DigestOf(c.text, piece), c.digest)
          << c.text.size() << " bytes, pieces of " << piece;
    }
  }
}

}  // namespace
