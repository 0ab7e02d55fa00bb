// Control frames from a peer: the frame reader over a stream holding the input (frame after
// frame, as the dispatcher reads them), the payload decoder under the first byte as kind, and
// every decoded message surviving re-encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "control/control_codec.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace danvelo;
using namespace danvelo::control;

void round_trip(const ControlMessage& m) {
  auto frame = encode_control_frame(m);
  if (!frame) std::abort();
  std::span<const uint8_t> bytes(*frame);
  auto header = parse_control_frame_header(bytes.first<kControlHeaderSize>());
  if (!header || header->length != bytes.size() - kControlHeaderSize) std::abort();
  auto again = decode_control_payload(header->kind, bytes.subspan(kControlHeaderSize));
  if (!again || *again != m) std::abort();
}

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
    std::memcpy(out.data(), data_.data() + pos_, out.size());
    pos_ += out.size();
    co_return base::ok();
  }
  void stop(uint64_t) override {}

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

base::Task<void> read_all(std::span<const uint8_t> data) {
  BufferStream stream(data);
  for (;;) {
    auto m = co_await read_control_frame(stream);
    if (!m) co_return;
    round_trip(*m);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  asio::io_context ctx;
  asio::co_spawn(ctx, read_all(in), asio::detached);
  ctx.run();
  if (size >= 1)
    if (auto m = decode_control_payload(data[0], in.subspan(1))) round_trip(*m);
  return 0;
}
