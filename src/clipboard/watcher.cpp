#include "clipboard/watcher.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/async_sync.h"
#include "base/async_timer.h"
#include "clipboard/clipboard_pool.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/image_stream.h"
#include "control/control_session.h"
#include "control/heartbeat.h"
#include "platform/clipboard.h"
#include "transport/transport_queries.h"

namespace danvelo::clipboard {
namespace {

std::atomic<bool> g_held{false};

// Sends one image; `sent` runs once it was written whole.
base::Task<void> send_then(std::shared_ptr<net::quic::Connection> connection, std::vector<uint8_t> png, uint32_t width,
                           uint32_t height, std::function<void()> sent) {
  auto written = co_await send_clipboard_image(std::move(connection), std::move(png), width, height);
  if (written && sent) sent();
}

// Queues a heartbeat on the session's control stream; `answered` runs once the peer answers it.
base::Task<void> confirm_read(std::shared_ptr<control::ControlSession> control, std::function<void()> answered) {
  if (!control->writer) co_return;
  (void)co_await control::queue_heartbeat_then(*control, std::move(answered));
}

struct WakeSignal {
  base::Notify notify;
};

std::mutex g_signals_mutex;
auto* g_signals = new std::vector<std::weak_ptr<WakeSignal>>();

// Wake-ups of one watcher; follows the installed clipboard when it is replaced.
class Wakeups {
 public:
  Wakeups(const base::Executor& ex, std::chrono::nanoseconds period) : timer_(ex, period, base::MissedTicks::Skip) {
    std::lock_guard lock(g_signals_mutex);
    std::erase_if(*g_signals, [](const auto& s) { return s.expired(); });
    g_signals->push_back(signal_);
  }

  base::Task<bool> next(std::shared_ptr<platform::Clipboard> board) {
    if (board && board.get() != watched_) {
      std::weak_ptr<WakeSignal> weak = signal_;
      reports_ = board->set_change_listener([weak] {
        if (auto signal = weak.lock()) signal->notify.notify_one();
      });
      watched_ = board.get();
      keep_ = board;
      if (reports_) signal_->notify.notify_one();  // a first look at once, as the first tick would
    }
    if (!reports_) co_return co_await timer_.tick();
    co_return co_await signal_->notify.wait();
  }

 private:
  std::shared_ptr<WakeSignal> signal_ = std::make_shared<WakeSignal>();
  base::PeriodicTimer timer_;
  const platform::Clipboard* watched_ = nullptr;
  std::shared_ptr<platform::Clipboard> keep_;  // so that watched_ is not reused by another
  bool reports_ = false;
};

}  // namespace

void set_clipboard_watcher_held_for_test(bool held) {
  g_held.store(held);
  if (!held) wake_clipboard_watchers();
}

void wake_clipboard_watchers() {
  std::vector<std::shared_ptr<WakeSignal>> signals;
  {
    std::lock_guard lock(g_signals_mutex);
    for (auto& weak : *g_signals)
      if (auto s = weak.lock()) signals.push_back(std::move(s));
  }
  for (auto& s : signals) s->notify.notify_one();
}

std::function<base::Task<bool>()> clipboard_wakeups(const base::Executor& ex,
                                                    std::function<std::shared_ptr<platform::Clipboard>()> board,
                                                    std::chrono::nanoseconds period) {
  auto wakeups = std::make_shared<Wakeups>(ex, period);
  return [wakeups, board = std::move(board)]() -> base::Task<bool> {
    auto current = board();
    co_return co_await wakeups->next(std::move(current));
  };
}

base::Task<void> clipboard_watcher(WatcherHooks hooks) {
  for (;;) {
    if (!co_await hooks.next_tick()) co_return;
    if (hooks.service_stopped()) co_return;
    if (!clipboard_sync_enabled() || g_held.load()) continue;
    auto peers = hooks.snapshot();
    if (peers.empty()) continue;
    if (hooks.pace) {
      co_await hooks.pace();  // what changed meanwhile is seen by this one look
      if (hooks.service_stopped()) co_return;
    }
    bool failed = false;
    try {
      (void)co_await hooks.poll();
    } catch (...) {
      failed = true;
    }
    if (failed) continue;
    if (auto at = take_deferred_image_look(echo_state()); at && hooks.wake_at) hooks.wake_at(*at);
    for (auto& peer : peers) {
      const auto offers = take_offers(echo_state(), peer.device_id, peer.connection);
      for (const auto& offer : offers) {
        auto arrived = [device = peer.device_id, key = offer->key] { offer_arrived(echo_state(), device, key); };
        clipboard_log(fmt::format("event=clipboard_offered device={} kind={} hash={:016x}", peer.device_id,
                                  offer->key.image ? "image" : "text", offer->key.fingerprint));
        if (!offer->key.image) {
          if ((peer.stopped && peer.stopped->load()) || !peer.send_text) continue;
          try {
            std::string copy = offer->text;
            auto submit = peer.send_text(std::move(copy));
            co_await std::move(submit);
            if (peer.confirm) {
              auto confirmed = peer.confirm(arrived);
              co_await std::move(confirmed);
            }
          } catch (...) {
          }
        } else {
          auto sent = [spawn = hooks.spawn, confirm = peer.confirm, arrived] {
            if (spawn && confirm) spawn(confirm(arrived));
          };
          hooks.send_image(peer.connection, *offer->png, offer->width, offer->height, std::move(sent));
        }
      }
    }
  }
}

std::function<base::Task<void>()> spaced_looks(const base::Executor& ex, base::StopFlag stop, std::chrono::nanoseconds spacing) {
  auto last = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  return [ex, stop, spacing, last]() -> base::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    if (*last) {
      asio::steady_timer timer(ex, **last + spacing);
      if (timer.expiry() > std::chrono::steady_clock::now()) (void)co_await (timer.async_wait(base::as_tuple_task) || stop.wait());
    }
    *last = std::chrono::steady_clock::now();
  };
}

std::vector<ClipboardPeer> live_clipboard_peers(transport::TransportService& service) {
  std::vector<ClipboardPeer> peers;
  std::vector<std::pair<std::string, transport::SessionHandles>> handles;
  {
    auto guard = service.live.lock();
    if (!guard) return peers;
    for (auto& [id, h] : **guard) handles.emplace_back(id, h);
  }
  std::unordered_map<std::string, std::string> devices;  // session id -> peer device id
  if (auto guard = service.sessions.lock()) {
    for (auto& [id, h] : handles) {
      auto it = (**guard).find(id);
      if (it != (**guard).end() && it->second.remote_device_id) devices[id] = *it->second.remote_device_id;
    }
  }
  for (auto& [id, h] : handles) {
    ClipboardPeer peer;
    if (auto it = devices.find(id); it != devices.end()) peer.device_id = it->second;
    peer.connection = h.connection;
    auto control = h.control;
    if (control) {
      peer.stopped = control->closing;
      peer.send_text = [control](std::string text) -> base::Task<void> {
        if (!control->writer) co_return;
        control::ControlMessage message = control::msg::ClipboardText{std::move(text)};
        (void)co_await control::queue_control_frame(*control->writer, message);
      };
      // The task may outlive this callable (an image's is spawned): it holds the session itself.
      peer.confirm = [control](std::function<void()> answered) { return confirm_read(control, std::move(answered)); };
    }
    peers.push_back(std::move(peer));
  }
  return peers;
}

void spawn_clipboard_watcher(transport::TransportServiceHandle service) {
  auto wake = clipboard_wakeups(service->executor, [] { return platform::clipboard(); });
  WatcherHooks hooks;
  std::weak_ptr<transport::TransportService> weak = service;
  hooks.service_stopped = [weak] {
    auto s = weak.lock();
    return !s || s->stop.load();
  };
  hooks.snapshot = [weak] {
    auto s = weak.lock();
    return s ? live_clipboard_peers(*s) : std::vector<ClipboardPeer>{};
  };
  hooks.next_tick = [wake, weak, stop = service->stop]() -> base::Task<bool> {
    using namespace asio::experimental::awaitable_operators;
    // With no live session there is no one to offer a change to: asleep until a session is live.
    // A change meanwhile is kept as a pending wake-up.
    auto s = weak.lock();
    if (!s) co_return false;
    auto& live_added = s->live_added;
    s.reset();
    const bool live = co_await base::wait_until_ready(live_added, stop, [&weak]() -> std::optional<bool> {
      auto t = weak.lock();
      if (!t) return std::nullopt;
      return transport::has_live_sessions(*t);
    });
    if (!live) co_return false;
    auto ticked = co_await (wake() || stop.wait());  // the transport's stop ends the wait at once
    co_return ticked.index() == 0 && std::get<0>(ticked);
  };
  hooks.poll = []() -> base::Task<LocalClipboardChange> {
    auto clipboard = platform::clipboard();
    if (!local_offer_possible(*clipboard)) co_return LocalClipboardChange{NoChange{}};
    auto job = [clipboard] { return poll_local_clipboard(*clipboard); };
    auto task = clipboard_pool().run(std::move(job));
    auto change = co_await std::move(task);
    co_return change;
  };
  auto ex = service->executor;
  hooks.send_image = [ex](std::shared_ptr<net::quic::Connection> connection, std::vector<uint8_t> png, uint32_t w, uint32_t h,
                          std::function<void()> sent) {
    asio::co_spawn(ex, send_then(std::move(connection), std::move(png), w, h, std::move(sent)), asio::detached);
  };
  hooks.spawn = [ex](base::Task<void> task) { asio::co_spawn(ex, std::move(task), asio::detached); };
  hooks.pace = spaced_looks(ex, service->stop);
  // Ends early on the transport's stop, so that no wait outlives it and holds up the runtime's end.
  hooks.wake_at = [ex, stop = service->stop](base::Instant at) {
    auto wait = [](base::Executor on, base::Instant due, base::StopFlag stopped) -> base::Task<void> {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(on, std::chrono::duration_cast<asio::steady_timer::duration>(due - clipboard_clock().now()));
      auto woken = co_await (timer.async_wait(base::as_tuple_task) || stopped.wait());
      if (woken.index() == 0) wake_clipboard_watchers();
    };
    asio::co_spawn(ex, wait(ex, at, stop), asio::detached);
  };
  asio::co_spawn(ex, clipboard_watcher(std::move(hooks)), asio::detached);
}

}  // namespace danvelo::clipboard
