#include "platform/png_codec.h"

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace danvelo::platform {
namespace {

struct CtxDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxDeleter>;

std::string spng_text(int err) { return spng_strerror(err); }

// A decoding context over `png` with its header read.
base::Result<std::pair<Ctx, spng_ihdr>> open_decoder(std::span<const uint8_t> png) {
  Ctx ctx(spng_ctx_new(0));
  if (!ctx) return base::fail("out of memory");
  // Ancillary chunks are skipped past 1 MiB each and 4 MiB in all.
  if (int e = spng_set_chunk_limits(ctx.get(), 1 << 20, 4 << 20)) return base::fail(spng_text(e));
  if (int e = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return base::fail(spng_text(e));
  spng_ihdr ihdr{};
  if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return base::fail(spng_text(e));
  return std::pair<Ctx, spng_ihdr>(std::move(ctx), ihdr);
}

}  // namespace

base::Result<PngSize> read_png_size(std::span<const uint8_t> png) {
  auto opened = open_decoder(png);
  if (!opened) return std::unexpected(opened.error());
  return PngSize{opened->second.width, opened->second.height};
}

base::Result<RgbaImage> decode_png_rgba(std::span<const uint8_t> png, size_t limit) {
  auto opened = open_decoder(png);
  if (!opened) return std::unexpected(opened.error());
  auto& [ctx, ihdr] = *opened;
  size_t size = 0;
  if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return base::fail(spng_text(e));
  if (size > limit) return base::fail(fmt::format("decoded image needs {} bytes, above the limit of {}", size, limit));
  RgbaImage image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.rgba.resize(size);
  if (int e = spng_decode_image(ctx.get(), image.rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
    return base::fail(spng_text(e));
  return image;
}

base::Result<std::vector<uint8_t>> encode_png_rgba(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return base::fail("empty image");
  if (image.rgba.size() != size_t{image.width} * image.height * 4) return base::fail("pixel buffer does not match the size");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::fail("out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_FILTER_CHOICE_ALL);
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  if (int e = spng_set_ihdr(ctx.get(), &ihdr)) return base::fail(spng_text(e));
  if (int e = spng_encode_image(ctx.get(), image.rgba.data(), image.rgba.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return base::fail(spng_text(e));
  size_t len = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &len, &err);
  if (!buf) return base::fail(spng_text(err));
  std::vector<uint8_t> out(static_cast<uint8_t*>(buf), static_cast<uint8_t*>(buf) + len);
  std::free(buf);
  return out;
}

}  // namespace danvelo::platform
