#include "crypto/blake3.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "crypto/blake3_impl.h"

namespace danvelo::crypto {
namespace d = blake3_detail;

// ---------------------------------------------------------------------------------------------
// Portable compression.

namespace blake3_detail {
namespace {

inline uint32_t load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline void store32(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w);
  p[1] = static_cast<uint8_t>(w >> 8);
  p[2] = static_cast<uint8_t>(w >> 16);
  p[3] = static_cast<uint8_t>(w >> 24);
}

inline void g(uint32_t* s, size_t a, size_t b, size_t c, size_t dd, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[dd] = std::rotr(s[dd] ^ s[a], 16);
  s[c] = s[c] + s[dd];
  s[b] = std::rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[dd] = std::rotr(s[dd] ^ s[a], 8);
  s[c] = s[c] + s[dd];
  s[b] = std::rotr(s[b] ^ s[c], 7);
}

template <size_t R>
__attribute__((always_inline)) inline void round_fn(uint32_t s[16], const uint32_t m[16]) {
  constexpr const uint8_t* sch = kMsgSchedule.rounds[R];
  g(s, 0, 4, 8, 12, m[sch[0]], m[sch[1]]);
  g(s, 1, 5, 9, 13, m[sch[2]], m[sch[3]]);
  g(s, 2, 6, 10, 14, m[sch[4]], m[sch[5]]);
  g(s, 3, 7, 11, 15, m[sch[6]], m[sch[7]]);
  g(s, 0, 5, 10, 15, m[sch[8]], m[sch[9]]);
  g(s, 1, 6, 11, 12, m[sch[10]], m[sch[11]]);
  g(s, 2, 7, 8, 13, m[sch[12]], m[sch[13]]);
  g(s, 3, 4, 9, 14, m[sch[14]], m[sch[15]]);
}

inline void compress_pre(uint32_t s[16], const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len,
                         uint64_t counter, uint8_t flags) {
  uint32_t m[16];
  for (size_t i = 0; i < 16; ++i) m[i] = load32(block + 4 * i);
  for (size_t i = 0; i < 8; ++i) s[i] = cv[i];
  s[8] = kIv[0];
  s[9] = kIv[1];
  s[10] = kIv[2];
  s[11] = kIv[3];
  s[12] = static_cast<uint32_t>(counter);
  s[13] = static_cast<uint32_t>(counter >> 32);
  s[14] = block_len;
  s[15] = flags;
  round_fn<0>(s, m);
  round_fn<1>(s, m);
  round_fn<2>(s, m);
  round_fn<3>(s, m);
  round_fn<4>(s, m);
  round_fn<5>(s, m);
  round_fn<6>(s, m);
}

}  // namespace

void compress_in_place_portable(uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                                uint8_t flags) {
  uint32_t s[16];
  compress_pre(s, cv, block, block_len, counter, flags);
  for (size_t i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
}

void compress_xof_portable(const uint32_t cv[8], const uint8_t block[kBlockLen], uint8_t block_len, uint64_t counter,
                           uint8_t flags, uint8_t out[64]) {
  uint32_t s[16];
  compress_pre(s, cv, block, block_len, counter, flags);
  for (size_t i = 0; i < 8; ++i) {
    store32(out + 4 * i, s[i] ^ s[i + 8]);
    store32(out + 32 + 4 * i, s[i + 8] ^ cv[i]);
  }
}

void hash_many_portable(const uint8_t* const* inputs, size_t num_inputs, size_t blocks, const uint32_t key[8],
                        uint64_t counter, bool increment_counter, uint8_t flags, uint8_t flags_start,
                        uint8_t flags_end, uint8_t* out) {
  for (size_t n = 0; n < num_inputs; ++n) {
    uint32_t cv[8];
    std::memcpy(cv, key, sizeof cv);
    const uint8_t* in = inputs[n];
    uint8_t block_flags = flags | flags_start;
    for (size_t b = 0; b < blocks; ++b) {
      if (b + 1 == blocks) block_flags |= flags_end;
      compress_in_place_portable(cv, in, static_cast<uint8_t>(kBlockLen), counter, block_flags);
      in += kBlockLen;
      block_flags = flags;
    }
    for (size_t i = 0; i < 8; ++i) store32(out + 4 * i, cv[i]);
    out += kOutLen;
    if (increment_counter) ++counter;
  }
}

}  // namespace blake3_detail

// ---------------------------------------------------------------------------------------------
// Backend choice.

namespace {

bool cpu_supports(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::kPortable:
      return true;
    case Blake3Backend::kSse41:
      return __builtin_cpu_supports("sse4.1");
    case Blake3Backend::kAvx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
    case Blake3Backend::kAvx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("sse4.1");
  }
  return false;
}

struct Backend {
  d::HashManyFn hash_many;
  size_t degree;  // inputs hashed at once
};

Backend backend_of(Blake3Backend b) {
  switch (b) {
    case Blake3Backend::kAvx512:
      return {d::hash_many_avx512, 16};
    case Blake3Backend::kAvx2:
      return {d::hash_many_avx2, 8};
    case Blake3Backend::kSse41:
      return {d::hash_many_sse41, 4};
    case Blake3Backend::kPortable:
      break;
  }
  return {d::hash_many_portable, 1};
}

Blake3Backend best_backend() {
  if (cpu_supports(Blake3Backend::kAvx512)) return Blake3Backend::kAvx512;
  if (cpu_supports(Blake3Backend::kAvx2)) return Blake3Backend::kAvx2;
  if (cpu_supports(Blake3Backend::kSse41)) return Blake3Backend::kSse41;
  return Blake3Backend::kPortable;
}

std::atomic<Blake3Backend>& active() {
  static std::atomic<Blake3Backend> a{best_backend()};
  return a;
}

Backend current_backend() { return backend_of(active().load(std::memory_order_relaxed)); }

// ---------------------------------------------------------------------------------------------
// Tree hashing.

struct Output {
  uint32_t input_cv[8];
  uint8_t block[64];
  uint8_t block_len;
  uint64_t counter;
  uint8_t flags;

  void chaining_value(uint8_t cv_out[32]) const {
    uint32_t cv[8];
    std::memcpy(cv, input_cv, sizeof cv);
    d::compress_in_place_portable(cv, block, block_len, counter, flags);
    for (size_t i = 0; i < 8; ++i) {
      cv_out[4 * i] = static_cast<uint8_t>(cv[i]);
      cv_out[4 * i + 1] = static_cast<uint8_t>(cv[i] >> 8);
      cv_out[4 * i + 2] = static_cast<uint8_t>(cv[i] >> 16);
      cv_out[4 * i + 3] = static_cast<uint8_t>(cv[i] >> 24);
    }
  }

  void root_bytes(std::span<uint8_t> out) const {
    uint64_t output_block_counter = 0;
    uint8_t wide[64];
    size_t pos = 0;
    while (pos < out.size()) {
      d::compress_xof_portable(input_cv, block, block_len, output_block_counter, flags | d::kRoot, wide);
      size_t n = std::min<size_t>(64, out.size() - pos);
      std::memcpy(out.data() + pos, wide, n);
      pos += n;
      ++output_block_counter;
    }
  }
};

Output parent_output(const uint8_t block[64]) {
  Output o;
  std::memcpy(o.input_cv, d::kIv, sizeof o.input_cv);
  std::memcpy(o.block, block, 64);
  o.block_len = 64;
  o.counter = 0;
  o.flags = d::kParent;
  return o;
}

using Chunk = d::ChunkState;

void chunk_reset(Chunk& c, uint64_t chunk_counter) {
  std::memcpy(c.cv, d::kIv, sizeof c.cv);
  c.counter = chunk_counter;
  std::memset(c.buf, 0, sizeof c.buf);
  c.buf_len = 0;
  c.blocks_compressed = 0;
}

size_t chunk_len(const Chunk& c) { return d::kBlockLen * c.blocks_compressed + c.buf_len; }
uint8_t chunk_start_flag(const Chunk& c) { return c.blocks_compressed == 0 ? d::kChunkStart : 0; }

size_t chunk_fill_buf(Chunk& c, const uint8_t* input, size_t input_len) {
  size_t take = std::min(d::kBlockLen - c.buf_len, input_len);
  std::memcpy(c.buf + c.buf_len, input, take);
  c.buf_len = static_cast<uint8_t>(c.buf_len + take);
  return take;
}

void chunk_update(Chunk& c, const uint8_t* input, size_t input_len) {
  if (c.buf_len > 0) {
    size_t take = chunk_fill_buf(c, input, input_len);
    input += take;
    input_len -= take;
    if (input_len > 0) {
      d::compress_in_place_portable(c.cv, c.buf, static_cast<uint8_t>(d::kBlockLen), c.counter, chunk_start_flag(c));
      ++c.blocks_compressed;
      c.buf_len = 0;
      std::memset(c.buf, 0, sizeof c.buf);
    }
  }
  while (input_len > d::kBlockLen) {
    d::compress_in_place_portable(c.cv, input, static_cast<uint8_t>(d::kBlockLen), c.counter, chunk_start_flag(c));
    ++c.blocks_compressed;
    input += d::kBlockLen;
    input_len -= d::kBlockLen;
  }
  chunk_fill_buf(c, input, input_len);
}

Output chunk_output(const Chunk& c) {
  Output o;
  std::memcpy(o.input_cv, c.cv, sizeof c.cv);
  std::memcpy(o.block, c.buf, sizeof c.buf);
  o.block_len = c.buf_len;
  o.counter = c.counter;
  o.flags = static_cast<uint8_t>(chunk_start_flag(c) | d::kChunkEnd);
  return o;
}

size_t round_down_to_power_of_2(uint64_t x) { return static_cast<size_t>(std::bit_floor(x)); }

// Bytes of the left subtree of an input of `content_len` bytes (more than one chunk): the largest
// power-of-two number of whole chunks that leaves at least one byte for the right.
size_t left_len(size_t content_len) {
  size_t full_chunks = (content_len - 1) / d::kChunkLen;
  return round_down_to_power_of_2(full_chunks) * d::kChunkLen;
}

// Hashes up to `degree` chunks at once; returns the number of chaining values written.
size_t compress_chunks_parallel(const Backend& be, const uint8_t* input, size_t input_len, uint64_t chunk_counter,
                                uint8_t* out) {
  const uint8_t* chunks[d::kMaxSimdDegree];
  size_t n = 0;
  size_t pos = 0;
  while (input_len - pos >= d::kChunkLen) {
    chunks[n++] = input + pos;
    pos += d::kChunkLen;
  }
  be.hash_many(chunks, n, d::kChunkLen / d::kBlockLen, d::kIv, chunk_counter, true, 0, d::kChunkStart, d::kChunkEnd,
               out);
  if (input_len > pos) {
    Chunk c;
    chunk_reset(c, chunk_counter + n);
    chunk_update(c, input + pos, input_len - pos);
    chunk_output(c).chaining_value(out + n * d::kOutLen);
    return n + 1;
  }
  return n;
}

// Joins pairs of chaining values into parents; an odd one left over is passed through.
size_t compress_parents_parallel(const Backend& be, const uint8_t* cvs, size_t num_cvs, uint8_t* out) {
  const uint8_t* parents[d::kMaxSimdDegree];
  size_t n = 0;
  while (num_cvs - 2 * n >= 2) {
    parents[n] = cvs + 2 * n * d::kOutLen;
    ++n;
  }
  be.hash_many(parents, n, 1, d::kIv, 0, false, d::kParent, 0, 0, out);
  if (num_cvs > 2 * n) {
    std::memcpy(out + n * d::kOutLen, cvs + 2 * n * d::kOutLen, d::kOutLen);
    return n + 1;
  }
  return n;
}

// Hashes a subtree of at least one chunk into at most max(degree, 2) chaining values (at least
// two when it spans more than one chunk).
size_t compress_subtree_wide(const Backend& be, const uint8_t* input, size_t input_len, uint64_t chunk_counter,
                             uint8_t* out) {
  if (input_len <= be.degree * d::kChunkLen) return compress_chunks_parallel(be, input, input_len, chunk_counter, out);

  size_t left = left_len(input_len);
  size_t right = input_len - left;
  uint64_t right_counter = chunk_counter + left / d::kChunkLen;

  uint8_t cv_array[2 * std::max<size_t>(d::kMaxSimdDegree, 2) * d::kOutLen];
  size_t degree = be.degree;
  if (left > d::kChunkLen && degree == 1) degree = 2;
  uint8_t* right_cvs = cv_array + degree * d::kOutLen;

  size_t left_n = compress_subtree_wide(be, input, left, chunk_counter, cv_array);
  size_t right_n = compress_subtree_wide(be, input + left, right, right_counter, right_cvs);

  if (left_n == 1) {
    std::memcpy(out, cv_array, 2 * d::kOutLen);
    return 2;
  }
  return compress_parents_parallel(be, cv_array, left_n + right_n, out);
}

// Hashes a subtree of at least two chunks down to the two chaining values of its root's children.
void compress_subtree_to_parent_node(const Backend& be, const uint8_t* input, size_t input_len,
                                     uint64_t chunk_counter, uint8_t out[64]) {
  uint8_t cv_array[std::max<size_t>(d::kMaxSimdDegree, 2) * d::kOutLen];
  size_t num_cvs = compress_subtree_wide(be, input, input_len, chunk_counter, cv_array);
  uint8_t out_array[std::max<size_t>(d::kMaxSimdDegree, 2) * d::kOutLen / 2];
  while (num_cvs > 2) {
    num_cvs = compress_parents_parallel(be, cv_array, num_cvs, out_array);
    std::memcpy(cv_array, out_array, num_cvs * d::kOutLen);
  }
  std::memcpy(out, cv_array, 2 * d::kOutLen);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Hasher.

Blake3Hasher::Blake3Hasher() { chunk_reset(chunk_, 0); }

void Blake3Hasher::merge_cv_stack(uint64_t total_chunks) {
  size_t post_merge = static_cast<size_t>(std::popcount(total_chunks));
  while (cv_stack_len_ > post_merge) {
    uint8_t* parent = cv_stack_ + (cv_stack_len_ - 2) * d::kOutLen;
    parent_output(parent).chaining_value(parent);
    --cv_stack_len_;
  }
}

void Blake3Hasher::push_cv(const uint8_t cv[32], uint64_t chunk_counter) {
  merge_cv_stack(chunk_counter);
  std::memcpy(cv_stack_ + cv_stack_len_ * d::kOutLen, cv, d::kOutLen);
  ++cv_stack_len_;
}

void Blake3Hasher::update(std::string_view data) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

void Blake3Hasher::update(std::span<const uint8_t> data) {
  const uint8_t* input = data.data();
  size_t input_len = data.size();
  if (input_len == 0) return;
  Chunk& chunk = chunk_;
  const Backend be = current_backend();

  // Finish a partly filled chunk first.
  if (chunk_len(chunk) > 0) {
    size_t take = std::min(d::kChunkLen - chunk_len(chunk), input_len);
    chunk_update(chunk, input, take);
    input += take;
    input_len -= take;
    if (input_len == 0) return;
    // More follows, so this chunk is not the root.
    uint8_t cv[32];
    chunk_output(chunk).chaining_value(cv);
    push_cv(cv, chunk.counter);
    chunk_reset(chunk, chunk.counter + 1);
  }

  // Whole subtrees: a power-of-two number of chunks that evenly divides the chunks so far.
  while (input_len > d::kChunkLen) {
    size_t subtree_len = round_down_to_power_of_2(input_len);
    uint64_t count_so_far = chunk.counter * d::kChunkLen;
    while ((static_cast<uint64_t>(subtree_len - 1) & count_so_far) != 0) subtree_len /= 2;
    uint64_t subtree_chunks = subtree_len / d::kChunkLen;
    if (subtree_len <= d::kChunkLen) {
      Chunk c;
      chunk_reset(c, chunk.counter);
      chunk_update(c, input, subtree_len);
      uint8_t cv[32];
      chunk_output(c).chaining_value(cv);
      push_cv(cv, c.counter);
    } else {
      uint8_t cv_pair[64];
      compress_subtree_to_parent_node(be, input, subtree_len, chunk.counter, cv_pair);
      push_cv(cv_pair, chunk.counter);
      push_cv(cv_pair + 32, chunk.counter + subtree_chunks / 2);
    }
    chunk.counter += subtree_chunks;
    input += subtree_len;
    input_len -= subtree_len;
  }

  if (input_len > 0) {
    chunk_update(chunk, input, input_len);
    merge_cv_stack(chunk.counter);
  }
}

void Blake3Hasher::finalize_xof(std::span<uint8_t> out) const {
  if (out.empty()) return;
  const Chunk& chunk = chunk_;
  if (cv_stack_len_ == 0) {
    chunk_output(chunk).root_bytes(out);
    return;
  }
  Output output;
  size_t remaining;
  if (chunk_len(chunk) > 0) {
    remaining = cv_stack_len_;
    output = chunk_output(chunk);
  } else {
    remaining = cv_stack_len_ - 2;
    output = parent_output(cv_stack_ + remaining * d::kOutLen);
  }
  while (remaining > 0) {
    --remaining;
    uint8_t parent_block[64];
    std::memcpy(parent_block, cv_stack_ + remaining * d::kOutLen, 32);
    output.chaining_value(parent_block + 32);
    output = parent_output(parent_block);
  }
  output.root_bytes(out);
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  finalize_xof(out);
  return out;
}

Blake3Digest blake3(std::span<const uint8_t> data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

Blake3Digest blake3(std::string_view data) {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

void blake3_xof(std::span<const uint8_t> data, std::span<uint8_t> out) {
  Blake3Hasher h;
  h.update(data);
  h.finalize_xof(out);
}

std::string_view blake3_backend_name(Blake3Backend backend) {
  switch (backend) {
    case Blake3Backend::kPortable:
      return "portable";
    case Blake3Backend::kSse41:
      return "sse4.1";
    case Blake3Backend::kAvx2:
      return "avx2";
    case Blake3Backend::kAvx512:
      return "avx512";
  }
  return "unknown";
}

std::vector<Blake3Backend> blake3_supported_backends() {
  std::vector<Blake3Backend> out;
  for (auto b : {Blake3Backend::kPortable, Blake3Backend::kSse41, Blake3Backend::kAvx2, Blake3Backend::kAvx512})
    if (cpu_supports(b)) out.push_back(b);
  return out;
}

Blake3Backend blake3_active_backend() { return active().load(std::memory_order_relaxed); }

bool blake3_select_backend(Blake3Backend backend) {
  if (!cpu_supports(backend)) return false;
  active().store(backend, std::memory_order_relaxed);
  return true;
}

}  // namespace danvelo::crypto
