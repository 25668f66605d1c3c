// SHA-256 (FIPS 180-4), the digest the tool signs with and checks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace authenticode {

constexpr std::size_t kSha256Size = 32;

class Sha256 {
 public:
  Sha256();
  void Update(const std::uint8_t* data, std::size_t size);
  // The digest of everything given; the object is spent afterwards.
  void Final(std::uint8_t (&digest)[kSha256Size]);

 private:
  void Block(const std::uint8_t* block);

  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;
};

}  // namespace authenticode
