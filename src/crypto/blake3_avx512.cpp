// BLAKE3 compression of sixteen inputs at once with AVX-512F (compiled with -mavx512f; called
// only when the CPU reports AVX-512F).
// GCC 12's AVX-512 headers start some shuffles from an "undefined" register, which its
// uninitialised-use analysis reports as a false positive.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>

#include <cstring>

#include "crypto/blake3_impl.h"

namespace danvelo::crypto::blake3_detail {
namespace {

inline __m512i add(__m512i a, __m512i b) { return _mm512_add_epi32(a, b); }
inline __m512i xor_(__m512i a, __m512i b) { return _mm512_xor_si512(a, b); }
inline __m512i set1(uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
inline __m512i rot16(__m512i x) { return _mm512_ror_epi32(x, 16); }
inline __m512i rot12(__m512i x) { return _mm512_ror_epi32(x, 12); }
inline __m512i rot8(__m512i x) { return _mm512_ror_epi32(x, 8); }
inline __m512i rot7(__m512i x) { return _mm512_ror_epi32(x, 7); }

template <size_t R>
__attribute__((always_inline)) inline void round_fn(__m512i v[16], const __m512i m[16]) {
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

// Rows of 32-bit words become columns (16 x 16): r[i] word j moves to r[j] word i.
inline void transpose16(__m512i r[16]) {
  __m512i t[16];
  for (size_t i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  // w[4 * j + k], 128-bit lane L: word 4L+k of rows 4j..4j+3.
  __m512i w[16];
  for (size_t j = 0; j < 4; ++j) {
    w[4 * j + 0] = _mm512_unpacklo_epi64(t[4 * j], t[4 * j + 2]);
    w[4 * j + 1] = _mm512_unpackhi_epi64(t[4 * j], t[4 * j + 2]);
    w[4 * j + 2] = _mm512_unpacklo_epi64(t[4 * j + 1], t[4 * j + 3]);
    w[4 * j + 3] = _mm512_unpackhi_epi64(t[4 * j + 1], t[4 * j + 3]);
  }
  for (size_t k = 0; k < 4; ++k) {
    __m512i x0 = _mm512_shuffle_i32x4(w[k], w[4 + k], 0x44);
    __m512i x1 = _mm512_shuffle_i32x4(w[k], w[4 + k], 0xEE);
    __m512i y0 = _mm512_shuffle_i32x4(w[8 + k], w[12 + k], 0x44);
    __m512i y1 = _mm512_shuffle_i32x4(w[8 + k], w[12 + k], 0xEE);
    r[0 + k] = _mm512_shuffle_i32x4(x0, y0, 0x88);
    r[4 + k] = _mm512_shuffle_i32x4(x0, y0, 0xDD);
    r[8 + k] = _mm512_shuffle_i32x4(x1, y1, 0x88);
    r[12 + k] = _mm512_shuffle_i32x4(x1, y1, 0xDD);
  }
}

void hash16(const uint8_t* const* in, size_t blocks, const uint32_t key[8], uint64_t counter, bool increment,
            uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out) {
  __m512i h[8];
  for (size_t i = 0; i < 8; ++i) h[i] = set1(key[i]);
  uint32_t lo[16], hi[16];
  for (size_t i = 0; i < 16; ++i) {
    uint64_t c = counter + (increment ? i : 0);
    lo[i] = static_cast<uint32_t>(c);
    hi[i] = static_cast<uint32_t>(c >> 32);
  }
  const __m512i ctr_lo = _mm512_loadu_si512(lo);
  const __m512i ctr_hi = _mm512_loadu_si512(hi);
  uint8_t block_flags = flags | flags_start;
  for (size_t b = 0; b < blocks; ++b) {
    if (b + 1 == blocks) block_flags |= flags_end;
    __m512i m[16];
    for (size_t i = 0; i < 16; ++i) {
      m[i] = _mm512_loadu_si512(in[i] + b * kBlockLen);
      // Sixteen streams at once are more than the hardware prefetcher follows well.
      _mm_prefetch(reinterpret_cast<const char*>(in[i] + b * kBlockLen + 8 * kBlockLen), _MM_HINT_T0);
    }
    transpose16(m);
    __m512i v[16] = {h[0], h[1], h[2], h[3], h[4], h[5], h[6], h[7],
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
  // h[w] holds word w of all sixteen outputs.
  uint32_t words[8][16];
  for (size_t w = 0; w < 8; ++w) _mm512_storeu_si512(words[w], h[w]);
  for (size_t i = 0; i < 16; ++i)
    for (size_t w = 0; w < 8; ++w) std::memcpy(out + i * kOutLen + 4 * w, &words[w][i], 4);
}

}  // namespace

void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start, uint8_t flags_end,
                      uint8_t* out) {
  while (num_inputs >= 16) {
    hash16(inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    if (increment_counter) counter += 16;
    inputs += 16;
    num_inputs -= 16;
    out += 16 * kOutLen;
  }
  hash_many_avx2(inputs, num_inputs, blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
}

}  // namespace danvelo::crypto::blake3_detail
