// Peer bytes of the file request: the server's request reader and checks over a stream holding
// the input, answered into a sink.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "buffer_stream.h"
#include "transfer/net/transfer_protocol.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace danvelo;

class SinkStream final : public net::quic::SendStream {
 public:
  int64_t id() const override { return 0; }
  base::Task<base::Status> write_all(std::span<const uint8_t> data) override {
    written += data.size();
    co_return base::ok();
  }
  base::Status finish() override { return {}; }
  void reset(uint64_t) override {}
  size_t written = 0;
};

base::Task<void> serve(std::span<const uint8_t> data) {
  net::quic::BiStream stream{std::make_unique<SinkStream>(), std::make_unique<fuzzing::BufferStream>(data)};
  auto* sink = static_cast<SinkStream*>(stream.send.get());
  auto served = co_await transfer::serve_transfer_request(stream, transfer::ServeContext{});
  // Without a cache nothing is ever served: at most an error reply of a known size.
  if (served || sink->written > 64) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  asio::io_context ctx;
  asio::co_spawn(ctx, serve(in), asio::detached);
  ctx.run();
  return 0;
}
