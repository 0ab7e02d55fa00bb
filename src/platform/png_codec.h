#pragma once
// PNG encoding and decoding of 8-bit RGBA clipboard images.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "platform/clipboard.h"

namespace danvelo::platform {

inline constexpr size_t kPngDecodeLimit = 536'870'912;  // bytes the decoded pixels may take

struct PngSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

// Width and height from the header, without decoding the pixels.
base::Result<PngSize> read_png_size(std::span<const uint8_t> png);
// Any colour type and bit depth, as 8-bit RGBA; refuses an image whose pixels need more than
// `limit` bytes before allocating them.
base::Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> png, size_t limit = kPngDecodeLimit);
// Fast compression with adaptive row filtering.
base::Result<std::vector<uint8_t>> encode_png_rgba(const RgbaImage& image);

}  // namespace danvelo::platform
