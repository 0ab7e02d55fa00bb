#pragma once
// Internals shared by the BLAKE3 tree code and its compression kernels. The SIMD kernels are
// compiled with their own instruction-set flags, so this header holds only constants and plain
// declarations (no inline functions that could be merged across those objects).
#include <cstddef>
#include <cstdint>

namespace danvelo::crypto::blake3_detail {

inline constexpr size_t kBlockLen = 64;
inline constexpr size_t kChunkLen = 1024;
inline constexpr size_t kOutLen = 32;
// The widest kernel hashes this many inputs at once.
inline constexpr size_t kMaxSimdDegree = 16;

enum Flags : uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
};

inline constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                    0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

struct MsgSchedule {
  uint8_t rounds[7][16];
};

constexpr MsgSchedule make_msg_schedule() {
  constexpr uint8_t kPermutation[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  MsgSchedule s{};
  for (uint8_t i = 0; i < 16; ++i) s.rounds[0][i] = i;
  for (int r = 1; r < 7; ++r)
    for (int i = 0; i < 16; ++i) s.rounds[r][i] = s.rounds[r - 1][kPermutation[i]];
  return s;
}

// Word indexes of the message for each of the seven rounds.
inline constexpr MsgSchedule kMsgSchedule = make_msg_schedule();

// Hashes `num_inputs` inputs of `blocks` whole blocks each into one 32-byte chaining value per
// input, written one after another to `out`. The counter of input i is `counter + i` when
// `increment_counter`, else `counter`. The first block gets `flags_start` and the last
// `flags_end` on top of `flags`.
using HashManyFn = void (*)(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                            uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                            uint8_t flags_end, uint8_t* out);

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out);
// 4 inputs at a time; the rest go to the portable kernel.
void hash_many_sse41(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                     uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                     uint8_t flags_end, uint8_t* out);
// 8 inputs at a time; the rest go to the SSE4.1 kernel.
void hash_many_avx2(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                    uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                    uint8_t flags_end, uint8_t* out);
// 16 inputs at a time; the rest go to the AVX2 kernel.
void hash_many_avx512(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                      uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                      uint8_t flags_end, uint8_t* out);

// One compression of a single block; `cv` is updated in place.
void compress_in_place_portable(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                                uint64_t counter, uint8_t flags);
// One compression with the full 64-byte output (root output blocks).
void compress_xof_portable(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                           uint64_t counter, uint8_t flags, uint8_t out[64]);

}  // namespace danvelo::crypto::blake3_detail
