// Capture: the per-event cost of the hook path on the sim backend (with allocations counted),
// and on a private Xvfb the latency from a faked physical motion to the sink call (p50, p99
// over 2,000 events) beside the delivery time of the same raw X event to a plain client.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "input/capture_drain.h"
#include "input/capture_hook.h"
#include "input/capture_service.h"
#include "input/capture_shared.h"
#include "platform/capture.h"
#include "platform/sim/sim_desktop.h"
#include "platform/x11/x11_capture.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"
#include "tools/fake_input.h"

// Last: Xlib's macros clash with the names above.
#include "raw_motion_observer.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Replacing the global allocation functions: GCC takes free() on what new returned for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace danvelo;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sink whose pointer path only counts and stamps.
class StampSink final : public input::CaptureEventSink {
 public:
  base::Status forward_input_event(input::InputPayload) override { return {}; }
  base::Status forward_lock_state(input::LockState) override { return {}; }
  base::Status forward_pointer_motion(int32_t, int32_t) override {
    last_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    count.fetch_add(1, std::memory_order_acq_rel);
    return {};
  }
  base::Status observe_local_pointer(int32_t, int32_t, int32_t, int32_t) override { return {}; }
  base::Status report_capture_error(std::string) override { return {}; }
  std::atomic<uint64_t> count{0};
  std::atomic<int64_t> last_ns{0};
};

struct PerEvent {
  double ns;
  double allocations;
};

PerEvent per_event(int n, const std::function<void(int)>& f) {
  for (int i = 0; i < n / 10; ++i) f(i);
  uint64_t a0 = g_allocations.load();
  auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f(i);
  double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
  return {ns, static_cast<double>(g_allocations.load() - a0) / n};
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void sim_part() {
  platform::sim::install_sim_desktop();
  auto sink = std::make_shared<StampSink>();
  input::capture_shared().sink.store(sink);
  auto [tx, rx] = input::make_capture_queue();
  input::capture_shared().event_sender.store(std::move(tx));

  input::capture_shared().remote_control_active.store(true);
  input::update_suppression();
  PerEvent push = per_event(1'000'000, [](int i) { input::push_capture_event(input::PointerMove{(i & 1) ? 1 : -1, 1}); });
  PerEvent raw = per_event(1'000'000, [](int i) {
    input::handle_raw_mouse(platform::RawMouseReport{0, 0, 0, (i & 1) ? 2 : -2, 1, 0});
  });
  PerEvent hook = per_event(1'000'000, [](int) {
    input::mouse_hook_proc(platform::MouseHookEvent{platform::kWmMouseMove, {}, 0, 0, 0});
  });
  // Reference: one virtual call into the sink, nothing else.
  input::CaptureEventSink* s = sink.get();
  PerEvent bare = per_event(1'000'000, [s](int i) { (void)s->forward_pointer_motion(i & 1, 1); });
  input::capture_shared().remote_control_active.store(false);
  input::update_suppression();

  std::printf("sim  remote motion, push_capture_event  %8.1f ns/event  %.3f allocations/event\n", push.ns, push.allocations);
  std::printf("sim  remote motion, raw mouse report    %8.1f ns/event  %.3f allocations/event\n", raw.ns, raw.allocations);
  std::printf("sim  mouse hook procedure (suppressed)  %8.1f ns/event  %.3f allocations/event\n", hook.ns, hook.allocations);
  std::printf("sim  reference: bare sink call          %8.1f ns/event\n", bare.ns);
  input::reset_capture_shared_for_test();
  platform::reset_desktop();
}

int x11_part() {
  auto server = testing::XvfbServer::start(560, 569);
  if (!server) {
    std::printf("x11  skipped: Xvfb did not start\n");
    return 0;
  }
  if (auto r = platform::x11::install_x11_desktop(server->name()); !r) {
    std::printf("x11  skipped: %s\n", r.error().c_str());
    return 0;
  }
  platform::x11::install_x11_capture(server->name());
  auto hands = tools::PhysicalInput::open(server->name());
  if (!hands) {
    std::printf("x11  skipped: %s\n", hands.error().c_str());
    return 0;
  }
  auto sink = std::make_shared<StampSink>();
  auto service = input::new_capture_service();
  (void)input::install_capture_sink(*service, sink);
  if (auto st = input::start_capture_service(*service); !st) {
    std::printf("x11  capture did not start: %s\n", st.error().c_str());
    return 1;
  }
  (void)input::set_remote_control_capture(*service, true);
  std::this_thread::sleep_for(200ms);  // the grab is taken on the capture thread
  auto reference = bench::RawMotionObserver::open(server->name());
  if (!reference) {
    std::printf("x11  skipped: no raw-motion observer\n");
    return 0;
  }

  constexpr int kEvents = 2000;
  std::vector<double> capture_us, reference_us;
  for (int i = 0; i < kEvents + 100; ++i) {
    uint64_t c0 = sink->count.load();
    (void)reference->take();
    auto t0 = Clock::now();
    (*hands)->move((i & 1) ? 3 : -3, 1);
    auto deadline = t0 + 1s;
    while (sink->count.load() == c0 && Clock::now() < deadline) std::this_thread::yield();
    auto seen = reference->wait_for(0, 1s);
    if (sink->count.load() == c0 || !seen) {
      std::printf("x11  event %d was lost\n", i);
      return 1;
    }
    if (i < 100) continue;  // warm-up
    int64_t start = t0.time_since_epoch().count();
    capture_us.push_back(static_cast<double>(sink->last_ns.load() - start) / 1000.0);
    reference_us.push_back(static_cast<double>(*seen - start) / 1000.0);
  }
  (void)input::stop_capture_service(*service);
  std::printf("x11  faked motion -> sink call     p50 %8.1f us  p99 %8.1f us  (%d events)\n", percentile(capture_us, 0.5),
              percentile(capture_us, 0.99), kEvents);
  std::printf("x11  reference: raw X delivery     p50 %8.1f us  p99 %8.1f us\n", percentile(reference_us, 0.5),
              percentile(reference_us, 0.99));
  platform::reset_capture_backend();
  platform::reset_desktop();
  return 0;
}

}  // namespace

int main() {
  sim_part();
  return x11_part();
}
