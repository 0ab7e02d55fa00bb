// BLAKE3 compression of four inputs at once with SSE4.1 (compiled with -msse4.1; called only
// when the CPU reports SSE4.1).
#include <immintrin.h>

#include "crypto/blake3_impl.h"

namespace danvelo::crypto::blake3_detail {
namespace {

inline __m128i loadu(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void storeu(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i add(__m128i a, __m128i b) { return _mm_add_epi32(a, b); }
inline __m128i xor_(__m128i a, __m128i b) { return _mm_xor_si128(a, b); }
inline __m128i set1(uint32_t x) { return _mm_set1_epi32(static_cast<int>(x)); }

inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(13, 12, 15, 14, 9, 8, 11, 10, 5, 4, 7, 6, 1, 0, 3, 2));
}
inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(12, 15, 14, 13, 8, 11, 10, 9, 4, 7, 6, 5, 0, 3, 2, 1));
}
inline __m128i rot12(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20)); }
inline __m128i rot7(__m128i x) { return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25)); }

template <size_t R>
__attribute__((always_inline)) inline void round_fn(__m128i v[16], const __m128i m[16]) {
  constexpr const uint8_t* s = kMsgSchedule.rounds[R];
  // Columns.
  v[0] = add(add(v[0], v[4]), m[s[0]]);
  v[1] = add(add(v[1], v[5]), m[s[2]]);
  v[2] = add(add(v[2], v[6]), m[s[4]]);
  v[3] = add(add(v[3], v[7]), m[s[6]]);
  v[12] = rot16(xor_(v[12], v[0]));
  v[13] = rot16(xor_(v[13], v[1]));
  v[14] = rot16(xor_(v[14], v[2]));
  v[15] = rot16(xor_(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = rot12(xor_(v[4], v[8]));
  v[5] = rot12(xor_(v[5], v[9]));
  v[6] = rot12(xor_(v[6], v[10]));
  v[7] = rot12(xor_(v[7], v[11]));
  v[0] = add(add(v[0], v[4]), m[s[1]]);
  v[1] = add(add(v[1], v[5]), m[s[3]]);
  v[2] = add(add(v[2], v[6]), m[s[5]]);
  v[3] = add(add(v[3], v[7]), m[s[7]]);
  v[12] = rot8(xor_(v[12], v[0]));
  v[13] = rot8(xor_(v[13], v[1]));
  v[14] = rot8(xor_(v[14], v[2]));
  v[15] = rot8(xor_(v[15], v[3]));
  v[8] = add(v[8], v[12]);
  v[9] = add(v[9], v[13]);
  v[10] = add(v[10], v[14]);
  v[11] = add(v[11], v[15]);
  v[4] = rot7(xor_(v[4], v[8]));
  v[5] = rot7(xor_(v[5], v[9]));
  v[6] = rot7(xor_(v[6], v[10]));
  v[7] = rot7(xor_(v[7], v[11]));
  // Diagonals.
  v[0] = add(add(v[0], v[5]), m[s[8]]);
  v[1] = add(add(v[1], v[6]), m[s[10]]);
  v[2] = add(add(v[2], v[7]), m[s[12]]);
  v[3] = add(add(v[3], v[4]), m[s[14]]);
  v[15] = rot16(xor_(v[15], v[0]));
  v[12] = rot16(xor_(v[12], v[1]));
  v[13] = rot16(xor_(v[13], v[2]));
  v[14] = rot16(xor_(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = rot12(xor_(v[5], v[10]));
  v[6] = rot12(xor_(v[6], v[11]));
  v[7] = rot12(xor_(v[7], v[8]));
  v[4] = rot12(xor_(v[4], v[9]));
  v[0] = add(add(v[0], v[5]), m[s[9]]);
  v[1] = add(add(v[1], v[6]), m[s[11]]);
  v[2] = add(add(v[2], v[7]), m[s[13]]);
  v[3] = add(add(v[3], v[4]), m[s[15]]);
  v[15] = rot8(xor_(v[15], v[0]));
  v[12] = rot8(xor_(v[12], v[1]));
  v[13] = rot8(xor_(v[13], v[2]));
  v[14] = rot8(xor_(v[14], v[3]));
  v[10] = add(v[10], v[15]);
  v[11] = add(v[11], v[12]);
  v[8] = add(v[8], v[13]);
  v[9] = add(v[9], v[14]);
  v[5] = rot7(xor_(v[5], v[10]));
  v[6] = rot7(xor_(v[6], v[11]));
  v[7] = rot7(xor_(v[7], v[8]));
  v[4] = rot7(xor_(v[4], v[9]));
}

// Rows of 32-bit words become columns.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i t0 = _mm_unpacklo_epi32(a, b);
  __m128i t1 = _mm_unpackhi_epi32(a, b);
  __m128i t2 = _mm_unpacklo_epi32(c, d);
  __m128i t3 = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(t0, t2);
  b = _mm_unpackhi_epi64(t0, t2);
  c = _mm_unpacklo_epi64(t1, t3);
  d = _mm_unpackhi_epi64(t1, t3);
}

inline void load_msg(const uint8_t* const* in, size_t offset, __m128i m[16]) {
  for (size_t q = 0; q < 4; ++q) {
    m[4 * q + 0] = loadu(in[0] + offset + 16 * q);
    m[4 * q + 1] = loadu(in[1] + offset + 16 * q);
    m[4 * q + 2] = loadu(in[2] + offset + 16 * q);
    m[4 * q + 3] = loadu(in[3] + offset + 16 * q);
    transpose4(m[4 * q], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
  }
}

void hash4(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter, bool increment,
           uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m128i h[8];
  for (size_t i = 0; i < 8; ++i) h[i] = set1(key[i]);
  uint32_t lo[4], hi[4];
  for (size_t i = 0; i < 4; ++i) {
    uint64_t c = counter + (increment ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m128i ctr_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lo));
  const __m128i ctr_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hi));
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m128i m[16];
    load_msg(in, b * kBlockLen, m);
    __m128i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
                     set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                     ctr_lo, ctr_hi, set1(static_cast<uint32_t>(kBlockLen)), set1(block_flags)};
    round_fn<0>(v, m);
    round_fn<1>(v, m);
    round_fn<2>(v, m);
    round_fn<3>(v, m);
    round_fn<4>(v, m);
    round_fn<5>(v, m);
    round_fn<6>(v, m);
    for (size_t i = 0; i < 8; ++i) h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (size_t i = 0; i < 4; ++i) {
    storeu(out + i * kOutLen, h[i]);
    storeu(out + i * kOutLen + 16, h[i + 4]);
  }
}

}  // namespace

void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out) {
  while (num_inputs >= 4) {
    hash4(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 4;
    inputs += 4;
    num_inputs -= 4;
    out += 4 * kOutLen;
  }
  hash_many_portable(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace danvelo::crypto::blake3_detail
