#include "input/capture_drain.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "diagnostics/log.h"
#include "input/capture_emergency.h"
#include "input/injector.h"
#include "input/input_stream.h"
#include "input/key_mapping.h"
#include "platform/desktop.h"
#include "platform/input_injection.h"

namespace danvelo::input {
namespace {


constexpr const char* kSinkPoisoned = "capture forwarder state is poisoned";
constexpr const char* kSinkMissing = "remote input forwarder is unavailable";

struct AcceptedKey {
  KeyboardKey key;
  bool pressed = false;
  base::Instant at;
};

bool loopback_injectable(const KeyboardKey& key) {
  if (is_keyboard_usage(key, kUsagePause)) return true;
  return key_to_windows_scan(key).has_value();
}

class DrainLoop {
 public:
  DrainLoop(DrainCounters counters, std::shared_ptr<LastErrorCell> last_error, std::shared_ptr<SinkCell> sink)
      : counters_(std::move(counters)), last_error_(std::move(last_error)), sink_(std::move(sink)) {}

  void run(CaptureReceiver& receiver) {
    CaptureHookShared& s = capture_shared();
    std::unique_lock lock(mu_);
    for (;;) {
      bool loopback = s.loopback_active.load();
      if (loopback_was_on_ && !loopback) release_loopback_stream();
      loopback_was_on_ = loopback;

      InputPayload payload;
      // Asleep on the queue; a deadline only while loopback is on, whose end must be noticed.
      auto deadline = loopback ? std::chrono::steady_clock::now() + kDrainWake : std::chrono::steady_clock::time_point::max();
      lock.unlock();
      auto outcome = receiver.receive_until(deadline, payload);
      lock.lock();
      if (outcome == ReceiveOutcome::TimedOut) continue;
      if (outcome == ReceiveOutcome::Closed) break;
      handle(std::move(payload));
      receiver.finished();
    }
    ended_ = true;
    s.loopback_active.store(false);
    s.remote_control_active.store(false);
    auto& k = s.key_counts;
    diagnostics::log_line("capture", fmt::format("event=key_path_counts kbd_hook={} raw_key={} drain_key={} drain_key_dedup_dropped={}",
                                                 k.kbd_hook.load(), k.raw_key.load(), k.drain_key.load(),
                                                 k.drain_key_dedup_dropped.load()));
    free_cursor();
    release_modifier_keys();
    update_suppression();
    release_loopback_stream();
  }

  // On the capture thread, under remote control: the event is handled there at once when the
  // drain is not busy and holds nothing taken before it (so the order stays the capture's);
  // false when it must be queued. Spares the event a wake-up of the drain thread on its way to
  // the peer, and never waits for the drain.
  bool handle_directly(InputPayload& payload) {
    std::unique_lock lock(mu_, std::try_to_lock);
    if (!lock.owns_lock() || ended_ || !capture_shared().event_sender.idle()) return false;
    handle(std::move(payload));
    return true;
  }

  // Not busy, and nothing queued or taken.
  bool waiting() {
    std::unique_lock lock(mu_, std::try_to_lock);
    return lock.owns_lock() && !ended_ && capture_shared().event_sender.idle();
  }

 private:
  void handle(InputPayload payload) {
    CaptureHookShared& s = capture_shared();
    counters_.captured->fetch_add(1);
    auto desk = platform::desktop();

    if (const auto* k = std::get_if<Key>(&payload)) {
      base::Instant now = desk->clock->now();
      if (last_key_ && last_key_->key == k->key && last_key_->pressed == k->pressed) {
        auto gap = now > last_key_->at ? now - last_key_->at : base::Instant::duration::zero();
        if (gap <= kKeyDuplicateWindow) {
          s.key_counts.drain_key_dedup_dropped.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
      s.key_counts.drain_key.fetch_add(1, std::memory_order_relaxed);
      last_key_ = AcceptedKey{k->key, k->pressed, now};
    }

    if (const auto* m = std::get_if<PointerMove>(&payload); m && !s.remote_control_active.load()) {
      if (auto pos = desk->cursor->cursor_pos()) {
        base::Status r;
        if (sink_->poisoned()) r = base::fail(kSinkPoisoned);
        else if (CaptureEventSink* sink = sink_->get()) r = sink->observe_local_pointer(pos->x, pos->y, m->dx, m->dy);
        else r = base::fail(kSinkMissing);
        if (!r) set_capture_last_error(*last_error_, "pointer edge observation failed: " + r.error());
        // The observation may have started remote control: this motion stays local.
        if (s.remote_control_active.load()) return;
      }
    }

    if (s.remote_control_active.load()) forward(std::move(payload));
    else if (s.loopback_active.load()) loop_back(std::move(payload));
  }

  void forward(InputPayload payload) {
    CaptureHookShared& s = capture_shared();
    auto failed = [&](const std::string& text) {
      s.remote_control_active.store(false);
      free_cursor();
      release_modifier_keys();
      update_suppression();
      set_capture_last_error(*last_error_, "remote input forwarding failed: " + text);
    };
    if (sink_->poisoned()) return failed(kSinkPoisoned);
    CaptureEventSink* sink = sink_->get();
    if (!sink) return failed(kSinkMissing);

    uint64_t generation = s.remote_generation.load();
    if (!lock_state_sent_ || generation != synced_generation_) {
      auto desk = platform::desktop();
      LockState locks{(desk->input->key_state(platform::kVkCapital) & 1) != 0,
                      (desk->input->key_state(platform::kVkNumLock) & 1) != 0,
                      (desk->input->key_state(platform::kVkScroll) & 1) != 0};
      if (auto r = sink->forward_lock_state(locks); !r) return failed(r.error());
      synced_generation_ = generation;
    }
    auto r = sink->forward_input_event(payload);
    lock_state_sent_ = true;
    if (!r) return failed(r.error());
    counters_.forwarded->fetch_add(1);
  }

  void loop_back(InputPayload payload) {
    if (loopback_sequence_ != std::numeric_limits<uint64_t>::max()) ++loopback_sequence_;
    int64_t micros = platform::desktop()->clock->unix_micros();
    InputEvent event{loopback_sequence_, micros < 0 ? 0 : static_cast<uint64_t>(micros), payload};
    PeerPlatformScope platform_scope(kPlatformWindows);

    bool injectable = true;
    if (const auto* k = std::get_if<Key>(&payload)) injectable = loopback_injectable(k->key);
    if (const auto* st = std::get_if<StateSync>(&payload))
      for (const auto& key : st->pressed_keys) injectable = injectable && loopback_injectable(key);
    if (!injectable) {
      stop_capture_modes_with_error("local loopback input unsupported: " + InputError::unsupported().display(), *last_error_);
      return;
    }
    if (auto r = apply_input_event(stream_, event); !r) {
      stop_capture_modes_with_error("local loopback protocol state failed: " + r.error().text(), *last_error_);
      return;
    }
    auto r = system_injector().inject_input(payload);
    if (!r) {
      stop_capture_modes_with_error("local loopback injection failed: " + r.error().display(), *last_error_);
      release_loopback_stream();
      return;
    }
    counters_.injected->fetch_add(1);
  }

  void release_loopback_stream() {
    PeerPlatformScope platform_scope(kPlatformWindows);
    auto r = release_input_stream(stream_, system_injector());
    if (r) counters_.injected->fetch_add(*r);
    else set_capture_last_error(*last_error_, "failed to release local loopback input: " + r.error().display());
  }

  DrainCounters counters_;
  std::shared_ptr<LastErrorCell> last_error_;
  std::shared_ptr<SinkCell> sink_;
  InputStreamState stream_;
  uint64_t loopback_sequence_ = 0;
  std::optional<AcceptedKey> last_key_;
  uint64_t synced_generation_ = 0;
  bool lock_state_sent_ = false;
  bool loopback_was_on_ = false;
  // Held by whichever thread handles an event (the drain, or the capture thread directly).
  std::mutex mu_;
  bool ended_ = false;
};

// The running drain's loop, for the capture thread's direct hand-over.
std::mutex g_running_mu;
std::shared_ptr<DrainLoop> g_running;

std::shared_ptr<DrainLoop> running_drain() {
  std::lock_guard lock(g_running_mu);
  return g_running;
}

}  // namespace

void push_capture_event(InputPayload payload) {
  CaptureHookShared& s = capture_shared();
  if (const auto* m = std::get_if<PointerMove>(&payload); m && s.remote_control_active.load(std::memory_order_acquire)) {
    if (CaptureEventSink* sink = s.sink.get()) {
      if (auto r = sink->forward_pointer_motion(m->dx, m->dy); !r) {
        s.remote_control_active.store(false);
        free_cursor();
        release_modifier_keys();
        update_suppression();
        diagnostics::log_line("capture", "forward_pointer failed: " + r.error());
      }
      return;
    }
  }
  // Keys, buttons and wheel under remote control go on from this thread when nothing waits in
  // the queue before them.
  if (s.remote_control_active.load(std::memory_order_acquire) && !std::holds_alternative<PointerMove>(payload)) {
    if (auto drain = running_drain(); drain && drain->handle_directly(payload)) return;
  }
  switch (s.event_sender.try_send(std::move(payload))) {
    case SendOutcome::Sent:
    case SendOutcome::Closed:
      return;
    case SendOutcome::Full: {
      uint64_t total = s.dropped_events.fetch_add(1) + 1;
      if (total <= 3 || total % 500 == 0)
        diagnostics::log_line("capture", "event=event_dropped reason=queue_full dropped_total=" + std::to_string(total));
      return;
    }
  }
}

bool capture_drain_waiting_for_test() {
  auto drain = running_drain();
  return drain && drain->waiting();
}

void input_drain_thread_main(std::shared_ptr<CaptureReceiver> receiver, DrainCounters counters,
                             std::shared_ptr<LastErrorCell> last_error, std::shared_ptr<SinkCell> sink) {
  auto loop = std::make_shared<DrainLoop>(std::move(counters), std::move(last_error), std::move(sink));
  {
    std::lock_guard lock(g_running_mu);
    g_running = loop;
  }
  loop->run(*receiver);
  std::lock_guard lock(g_running_mu);
  if (g_running == loop) g_running.reset();
}

}  // namespace danvelo::input
