#pragma once
// SipHash with c compression and d finalisation rounds, 64-bit output, fed incrementally.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace danvelo::clipboard {

class SipHasher {
 public:
  SipHasher(int compression_rounds, int final_rounds, const std::array<uint8_t, 16>& key);
  void update(std::span<const uint8_t> data);
  void update_byte(uint8_t b);
  void update_u64_le(uint64_t v);
  uint64_t finish() const;

 private:
  void compress(uint64_t m);
  int c_;
  int d_;
  uint64_t v_[4];
  uint64_t tail_ = 0;   // pending bytes, little-endian
  size_t tail_len_ = 0;
  uint64_t total_ = 0;  // bytes fed so far
};

uint64_t siphash(int compression_rounds, int final_rounds, const std::array<uint8_t, 16>& key, std::span<const uint8_t> data);
// SipHash-1-3 with the all-zero key.
uint64_t siphash13_zero_key(std::span<const uint8_t> data);

}  // namespace danvelo::clipboard
