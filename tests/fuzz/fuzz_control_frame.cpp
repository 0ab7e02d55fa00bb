// Control frames from a peer: the frame reader over a stream holding the input (frame after
// frame, as the dispatcher reads them), the payload decoder under the first byte as kind, and
// every decoded message surviving re-encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

#include "control/control_codec.h"
#include "buffer_stream.h"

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

using fuzzing::BufferStream;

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
