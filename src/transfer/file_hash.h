#pragma once
// Fingerprints of a file's content, both BLAKE3 as 64 lower-case hex digits: the fast hash
// over its length, its first MiB and (above 2 MiB) its last MiB; and the digest of the whole
// content. Both block: run them on the blocking pool.
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace danvelo::transfer {

inline constexpr uint64_t kHashWindow = 1'048'576;
inline constexpr uint64_t kHashTailThreshold = 2'097'152;

// Errors: "ERR_HASH_OPEN: {}", "ERR_HASH_METADATA: {}", "ERR_HASH_READ_HEAD: {}",
// "ERR_HASH_SEEK_TAIL: {}", "ERR_HASH_READ_TAIL: {}" with the system's text.
base::Result<std::string> hash_file(const std::filesystem::path& path);
// The same over an open file; its position moves.
base::Result<std::string> fast_hash_fd(int fd);

// The whole content from offset 0 to end of file; errors are the system's text form.
base::Result<std::string> content_hash_fd(int fd);
base::Result<std::string> content_hash_file(const std::filesystem::path& path);

std::string hex_digest(const uint8_t* bytes, size_t n);

}  // namespace danvelo::transfer
