#pragma once
// BLAKE3 in plain hashing mode: inputs of any length, 32-byte digests and extendable output.
// Compression runs on SSE4.1, AVX2 or AVX-512 when the CPU has them, chosen once at run time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace danvelo::crypto {

namespace blake3_detail {
// A chunk being filled, block by block.
struct ChunkState {
  uint32_t cv[8];
  uint64_t counter;
  uint8_t buf[64];
  uint8_t buf_len;
  uint8_t blocks_compressed;
};
}  // namespace blake3_detail

inline constexpr size_t kBlake3DigestLen = 32;
using Blake3Digest = std::array<uint8_t, kBlake3DigestLen>;

// Incremental hasher; feeding the input in pieces gives the same result as feeding it whole.
class Blake3Hasher {
 public:
  Blake3Hasher();

  void update(std::span<const uint8_t> data);
  void update(std::string_view data);

  // The default 32-byte digest. The hasher stays usable: more input may follow.
  Blake3Digest finalize() const;
  // `out.size()` bytes of extendable output from its start; the first 32 are the digest.
  void finalize_xof(std::span<uint8_t> out) const;

 private:
  void push_cv(const uint8_t cv[32], uint64_t chunk_counter);
  void merge_cv_stack(uint64_t total_chunks);

  blake3_detail::ChunkState chunk_;
  // One chaining value per level of the tree: 54 levels cover 2^64 bytes, plus one pending.
  uint8_t cv_stack_[55 * 32];
  size_t cv_stack_len_ = 0;
};

Blake3Digest blake3(std::span<const uint8_t> data);
Blake3Digest blake3(std::string_view data);
// Extendable output of `data`, `out.size()` bytes.
void blake3_xof(std::span<const uint8_t> data, std::span<uint8_t> out);

// The compression backends, for tests and benchmarks.
enum class Blake3Backend { kPortable, kSse41, kAvx2, kAvx512 };
std::string_view blake3_backend_name(Blake3Backend backend);
// The backends this CPU can run, portable first.
std::vector<Blake3Backend> blake3_supported_backends();
Blake3Backend blake3_active_backend();
// Switches the process to `backend`; false (and no change) when the CPU cannot run it.
bool blake3_select_backend(Blake3Backend backend);

}  // namespace danvelo::crypto
