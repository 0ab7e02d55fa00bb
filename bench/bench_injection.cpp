// Per-call cost of key and pointer-motion injection, on the sim desktop and on X11 (a private
// Xvfb), printed beside the X server round-trip time measured in the same run.
#include <chrono>
#include <cstdio>
#include <functional>

#include "input/injector.h"
#include "input/key_mapping.h"
#include "input/pointer_motion.h"
#include "platform/sim/sim_desktop.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"

namespace {

using namespace danvelo;
using Clock = std::chrono::steady_clock;

// Nanoseconds per call of `f` over `n` calls (after a warm-up of n / 10).
double per_call(int n, const std::function<void(int)>& f) {
  for (int i = 0; i < n / 10; ++i) f(i);
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
}

void key_call(int i) {
  auto r = input::inject_input(input::Key{input::HidKey{7, 0x04}, (i & 1) == 0});
  if (!r) std::fprintf(stderr, "key injection failed: %s\n", r.error().display().c_str());
}

void motion_call(int i) {
  auto r = input::inject_pointer_motion((i & 1) ? 3 : -3, (i & 2) ? 2 : -2);
  if (!r) std::fprintf(stderr, "pointer injection failed: %s\n", r.error().display().c_str());
}

}  // namespace

int main() {
  input::PeerPlatformScope windows(input::kPlatformWindows);

  auto sim = platform::sim::install_sim_desktop();
  input::reset_injector_state_for_test();
  double sim_key = per_call(200000, [&](int i) {
    key_call(i);
    if ((i & 1023) == 0) sim->clear_injected();
  });
  double sim_motion = per_call(200000, [&](int i) {
    motion_call(i);
    if ((i & 1023) == 0) sim->clear_injected();
  });
  std::printf("sim  key injection          %10.1f ns/call\n", sim_key);
  std::printf("sim  pointer motion         %10.1f ns/call\n", sim_motion);

  auto server = testing::XvfbServer::start(480, 489);
  if (!server) {
    std::printf("x11  skipped: Xvfb did not start\n");
    return 0;
  }
  auto x11 = platform::x11::X11Desktop::open(server->name(), platform::x11::own_event_queue());
  if (!x11) {
    std::printf("x11  skipped: %s\n", x11.error().c_str());
    return 0;
  }
  auto desk = *x11;
  platform::install_desktop(platform::Desktop{desk, desk, desk, std::make_shared<base::SystemClock>()});
  input::reset_injector_state_for_test();
  const int n = 20000;
  double round_trip = per_call(n, [&](int) { desk->sync(); });
  double x_key = per_call(n, key_call);
  desk->sync();
  double x_key_sync = per_call(n, [&](int i) {
    key_call(i);
    desk->sync();
  });
  double x_motion = per_call(n, motion_call);
  desk->sync();
  double x_motion_sync = per_call(n, [&](int i) {
    motion_call(i);
    desk->sync();
  });
  std::printf("x11  server round trip      %10.1f ns  (reference)\n", round_trip);
  std::printf("x11  key injection          %10.1f ns/call  %6.2f x round trip\n", x_key, x_key / round_trip);
  std::printf("x11  key injection + sync   %10.1f ns/call  %6.2f x round trip\n", x_key_sync, x_key_sync / round_trip);
  std::printf("x11  pointer motion         %10.1f ns/call  %6.2f x round trip\n", x_motion, x_motion / round_trip);
  std::printf("x11  pointer motion + sync  %10.1f ns/call  %6.2f x round trip\n", x_motion_sync, x_motion_sync / round_trip);
  platform::reset_desktop();
  return 0;
}
