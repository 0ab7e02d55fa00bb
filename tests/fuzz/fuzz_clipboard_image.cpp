// Clipboard images from a peer: the stream header and payload reader over a stream holding the
// input, and the PNG path (size, bounded decode, re-encode, the picture alone) on the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "clipboard/clipboard_sync.h"
#include "clipboard/image_stream.h"
#include "platform/png_chunks.h"
#include "platform/png_codec.h"
#include "buffer_stream.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;
using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;

using fuzzing::BufferStream;

base::Task<void> read_stream(std::span<const uint8_t> data) {
  BufferStream stream(data);
  auto header = co_await read_clipboard_image_header(stream);
  if (!header) co_return;
  if (header->length > kMaxClipboardPng || header->width > kMaxClipboardSide || header->height > kMaxClipboardSide) std::abort();
  auto payload = co_await read_clipboard_image_payload(stream, *header);
  if (payload && payload->size() != header->length) std::abort();
}

void png_path(std::span<const uint8_t> png) {
  auto size = read_png_size(png);
  // Small enough that every run stays quick.
  auto image = decode_png_rgba(png, 4 << 20);
  if (!image) return;
  if (!size || size->width != image->width || size->height != image->height) std::abort();
  if (image->rgba.size() != size_t{image->width} * image->height * 4) std::abort();
  auto again = encode_png_rgba(*image);
  if (!again) std::abort();
  auto back = decode_png_rgba(*again, 4 << 20);
  if (!back || *back != *image) std::abort();
  // Only the picture: the same pixels, and nothing more to leave out.
  auto picture = platform::png_picture_only(png);
  if (!picture) return;
  auto shown = decode_png_rgba(*picture, 4 << 20);
  if (!shown || *shown != *image) std::abort();
  auto twice = platform::png_picture_only(*picture);
  if (!twice || *twice != *picture) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  asio::io_context ctx;
  asio::co_spawn(ctx, read_stream(in), asio::detached);
  ctx.run();
  png_path(in);
  if (size > kImageHeaderSize) png_path(in.subspan(kImageHeaderSize));
  return 0;
}
