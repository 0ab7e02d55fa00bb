#include "clipboard/watcher.h"

#include <mutex>
#include <unordered_map>
#include <utility>

#include "base/async_sync.h"
#include "base/async_timer.h"
#include "clipboard/clipboard_pool.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/image_stream.h"
#include "control/control_session.h"
#include "platform/clipboard.h"
#include "transport/transport_queries.h"

namespace danvelo::clipboard {
namespace {

std::atomic<bool> g_held{false};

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
    LocalClipboardChange change;
    bool failed = false;
    try {
      change = co_await hooks.poll();
    } catch (...) {
      failed = true;
    }
    if (failed) continue;
    const auto key = change_key(change);
    if (auto* text = std::get_if<TextChange>(&change)) {
      for (auto& peer : peers) {
        if (peer.stopped && peer.stopped->load()) continue;
        if (!peer.send_text) continue;
        if (!offer_needed(echo_state(), peer.device_id, peer.connection, *key)) continue;
        try {
          std::string copy = text->text;
          auto submit = peer.send_text(std::move(copy));
          co_await std::move(submit);
        } catch (...) {
        }
      }
    } else if (auto* image = std::get_if<ImageChange>(&change)) {
      for (auto& peer : peers) {
        if (!offer_needed(echo_state(), peer.device_id, peer.connection, *key)) continue;
        hooks.send_image(peer.connection, image->png, image->width, image->height);
      }
    }
  }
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
    // With no live session there is no one to offer a change to: asleep until a session is live
    // (subscribed before the look, so one added in between is not missed). A change meanwhile is
    // kept as a pending wake-up.
    for (;;) {
      auto s = weak.lock();
      if (!s || stop.load()) co_return false;
      auto waiter = s->live_added.subscribe();
      if (transport::has_live_sessions(*s)) break;
      s.reset();
      auto woken = co_await (waiter.wait() || stop.wait());
      if (woken.index() != 0 || !std::get<0>(woken)) co_return false;
    }
    auto ticked = co_await (wake() || stop.wait());  // the transport's stop ends the wait at once
    co_return ticked.index() == 0 && std::get<0>(ticked);
  };
  hooks.poll = []() -> base::Task<LocalClipboardChange> {
    auto clipboard = platform::clipboard();
    if (!local_offer_possible(*clipboard)) co_return LocalClipboardChange{NoChange{}};
    auto job = [clipboard] { return next_local_offer(*clipboard); };
    auto task = clipboard_pool().run(std::move(job));
    auto change = co_await std::move(task);
    co_return change;
  };
  auto ex = service->executor;
  hooks.send_image = [ex](std::shared_ptr<net::quic::Connection> connection, std::vector<uint8_t> png, uint32_t w, uint32_t h) {
    asio::co_spawn(ex, send_clipboard_image(std::move(connection), std::move(png), w, h), asio::detached);
  };
  asio::co_spawn(ex, clipboard_watcher(std::move(hooks)), asio::detached);
}

}  // namespace danvelo::clipboard
