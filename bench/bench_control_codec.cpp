// Encode + decode of control frames: a typical leased key event and a 2 MiB FileOffer, each
// beside a copy of the encoded bytes (allocation and memcpy) measured in the same run.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "control/control_codec.h"

using namespace danvelo;
using namespace danvelo::control;
using Clock = std::chrono::steady_clock;

namespace {

volatile size_t g_sink = 0;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Seconds per round (encode, then decode the payload).
double codec_round(const ControlMessage& m, size_t rounds) {
  auto start = Clock::now();
  for (size_t i = 0; i < rounds; ++i) {
    auto frame = encode_control_frame(m);
    if (!frame) std::abort();
    std::span<const uint8_t> b(*frame);
    auto back = decode_control_payload((*frame)[5], b.subspan(kControlHeaderSize));
    if (!back) std::abort();
    g_sink = g_sink + frame->size();
  }
  return seconds_since(start) / static_cast<double>(rounds);
}

// Seconds per round of copying the same number of bytes twice (into a new buffer and out again).
double copy_round(size_t bytes, size_t rounds) {
  std::vector<uint8_t> src(bytes, 0x5A);
  auto start = Clock::now();
  for (size_t i = 0; i < rounds; ++i) {
    std::vector<uint8_t> a(src);
    std::vector<uint8_t> c(a);
    g_sink = g_sink + c[i % bytes];
  }
  return seconds_since(start) / static_cast<double>(rounds);
}

void report(const char* name, const ControlMessage& m, size_t rounds) {
  const size_t bytes = encode_control_frame(m)->size();
  codec_round(m, rounds / 10 + 1);  // warm-up
  const double codec = codec_round(m, rounds);
  const double copy = copy_round(bytes, rounds);
  std::printf("%-22s %9zu B  encode+decode %10.1f ns  %9.0f frames/s  %8.1f MB/s | copy x2 %10.1f ns  %8.1f MB/s | ratio %.2f\n", name,
              bytes, codec * 1e9, 1.0 / codec, static_cast<double>(bytes) / codec / 1e6, copy * 1e9,
              static_cast<double>(bytes) / copy / 1e6, codec / copy);
}

}  // namespace

int main() {
  const ControlMessage key = msg::LeasedInput{42, input::InputEvent{1001, 1'700'000'000'000'000, input::Key{input::WindowsScanKey{0x1E, false}, true}}};
  input::StateSync sync;
  for (uint16_t i = 0; i < 8; ++i) sync.pressed_keys.emplace_back(input::WindowsScanKey{static_cast<uint16_t>(0x10 + i), false});
  sync.locks = input::LockState{true, false, false};
  const ControlMessage state = msg::LeasedInput{42, input::InputEvent{1002, 1'700'000'000'000'000, sync}};
  const ControlMessage big = msg::FileOffer{std::string(kMaxControlPayload, 'a')};
  std::printf("control frame codec (one thread)\n");
  report("leased key", key, 2'000'000);
  report("leased state sync (8)", state, 1'000'000);
  report("2 MiB FileOffer", big, 200);
  return g_sink == 0 ? 1 : 0;
}
