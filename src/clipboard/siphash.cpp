#include "clipboard/siphash.h"

#include <bit>
#include <algorithm>
#include <cstring>

namespace danvelo::clipboard {
namespace {

uint64_t load_le(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

void round(uint64_t* v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

}  // namespace

SipHasher::SipHasher(int compression_rounds, int final_rounds, const std::array<uint8_t, 16>& key)
    : c_(compression_rounds), d_(final_rounds) {
  uint64_t k0 = load_le(key.data());
  uint64_t k1 = load_le(key.data() + 8);
  v_[0] = k0 ^ 0x736f6d6570736575ULL;
  v_[1] = k1 ^ 0x646f72616e646f6dULL;
  v_[2] = k0 ^ 0x6c7967656e657261ULL;
  v_[3] = k1 ^ 0x7465646279746573ULL;
}

void SipHasher::compress(uint64_t m) {
  v_[3] ^= m;
  for (int i = 0; i < c_; ++i) round(v_);
  v_[0] ^= m;
}

void SipHasher::update_byte(uint8_t b) {
  tail_ |= uint64_t{b} << (8 * tail_len_);
  ++total_;
  if (++tail_len_ == 8) {
    compress(tail_);
    tail_ = 0;
    tail_len_ = 0;
  }
}

void SipHasher::update(std::span<const uint8_t> data) {
  size_t i = 0;
  while (i < data.size() && tail_len_ != 0) update_byte(data[i++]);
  size_t whole = (data.size() - i) / 8 * 8;
  if (c_ == 1) {
    // The common case, with the state in registers.
    uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
    for (size_t j = i; j < i + whole; j += 8) {
      uint64_t m = load_le(data.data() + j);
      v[3] ^= m;
      round(v);
      v[0] ^= m;
    }
    std::copy(v, v + 4, v_);
  } else {
    for (size_t j = i; j < i + whole; j += 8) compress(load_le(data.data() + j));
  }
  total_ += whole;
  i += whole;
  while (i < data.size()) update_byte(data[i++]);
}

void SipHasher::update_u64_le(uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  update(b);
}

uint64_t SipHasher::finish() const {
  uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  uint64_t m = tail_ | (total_ << 56);
  v[3] ^= m;
  for (int i = 0; i < c_; ++i) round(v);
  v[0] ^= m;
  v[2] ^= 0xff;
  for (int i = 0; i < d_; ++i) round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

uint64_t siphash(int compression_rounds, int final_rounds, const std::array<uint8_t, 16>& key, std::span<const uint8_t> data) {
  SipHasher h(compression_rounds, final_rounds, key);
  h.update(data);
  return h.finish();
}

uint64_t siphash13_zero_key(std::span<const uint8_t> data) { return siphash(1, 3, {}, data); }

}  // namespace danvelo::clipboard
