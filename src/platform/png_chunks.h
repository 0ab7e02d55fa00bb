#pragma once
// What a PNG file carries besides its picture: chunk by chunk, without touching the pixel data.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace danvelo::platform {

// The largest ICC profile (iCCP chunk data) kept; the decoder reads no larger ancillary chunk.
inline constexpr size_t kMaxKeptIccProfile = 1 << 20;

// The chunk types a file keeps besides IHDR, PLTE, IDAT and IEND: those that change how the
// picture looks.
bool png_chunk_shapes_picture(std::string_view type);

// The same file with only the picture: the critical chunks and the ancillary chunks that shape it
// (png_chunk_shapes_picture; iCCP up to kMaxKeptIccProfile), each with an intact checksum, in their
// order; every other chunk and anything after IEND is left out. The pixel data is copied as it is.
// Fails on a file that is not a whole PNG: no signature, a chunk cut short, a critical chunk with a
// bad checksum or of an unknown type, no IHDR first or no IEND.
base::Result<std::vector<uint8_t>> png_picture_only(std::span<const uint8_t> png);

// The CRC-32 that PNG chunks carry (over the type and the data).
uint32_t png_crc32(std::span<const uint8_t> bytes, uint32_t crc = 0);

}  // namespace danvelo::platform
