// Clipboard images from a peer: the stream header and payload reader over a stream holding the
// input, and the PNG path (size, bounded decode, re-encode) on the input itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "clipboard/clipboard_sync.h"
#include "clipboard/image_stream.h"
#include "platform/png_codec.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;
using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;

// A receive stream over a fixed buffer; reading past its end fails like a finished stream.
class BufferStream final : public net::quic::RecvStream {
 public:
  explicit BufferStream(std::span<const uint8_t> data) : data_(data) {}
  int64_t id() const override { return 0; }
  base::Task<base::Result<net::quic::Bytes>> read_some(size_t max) override {
    size_t n = std::min(max, data_.size() - pos_);
    net::quic::Bytes out(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    co_return out;
  }
  base::Task<base::Status> read_exact(std::span<uint8_t> out) override {
    if (data_.size() - pos_ < out.size()) co_return base::fail("stream finished early");
    if (!out.empty()) std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    co_return base::ok();
  }
  void stop(uint64_t) override {}

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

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
