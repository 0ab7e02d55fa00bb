#pragma once
// The look at the local clipboard: while sync is on and a peer session is live, new text goes to
// each session as a control message and a new image on a stream of its own; what already went out
// on a session is not sent over it again. It looks when the clipboard reports a change, or every
// 450 ms where it reports none.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "clipboard/detection.h"
#include "net/quic/quic.h"
#include "platform/clipboard.h"
#include "transport/transport_service.h"

namespace danvelo::clipboard {

inline constexpr std::chrono::milliseconds kWatchPeriod{450};

// One live session as the watcher sees it.
struct ClipboardPeer {
  std::string device_id;  // the authenticated peer's; empty when unknown
  std::shared_ptr<net::quic::Connection> connection;
  std::shared_ptr<std::atomic<bool>> stopped;  // the control session's stop flag
  // Submits a ClipboardText message and waits for the submission; failures are the callee's.
  std::function<base::Task<void>(std::string)> send_text;
};

struct WatcherHooks {
  std::function<bool()> service_stopped;
  // The live sessions, copied out under the table's lock; empty when it is poisoned.
  std::function<std::vector<ClipboardPeer>()> snapshot;
  // The next wake-up (clipboard_wakeups); false when its source is gone.
  std::function<base::Task<bool>()> next_tick;
  // The next local offer (next_local_offer) on the blocking pool; may throw.
  std::function<base::Task<LocalClipboardChange>()> poll;
  // Started without waiting, once per session and image.
  std::function<void(std::shared_ptr<net::quic::Connection>, std::vector<uint8_t> png, uint32_t width, uint32_t height)> send_image;
};

base::Task<void> clipboard_watcher(WatcherHooks hooks);
// Test hook: while held, wake-ups pass without a detection (nothing is read, offered or consumed).
void set_clipboard_watcher_held_for_test(bool held);

// The watcher's wake-ups on the clipboard `board` gives at each call: at once, then at each change
// the clipboard reports and each wake_clipboard_watchers(); on a clipboard that reports none,
// ticks every `period` instead. Each wake-up stands for all that happened since the last.
std::function<base::Task<bool>()> clipboard_wakeups(const base::Executor& ex,
                                                    std::function<std::shared_ptr<platform::Clipboard>()> board,
                                                    std::chrono::nanoseconds period = kWatchPeriod);
// Something besides a clipboard change calls for a look: a session became live, sync was turned
// on, a local copy was kept for offering.
void wake_clipboard_watchers();

// The live sessions of the transport service as clipboard peers.
std::vector<ClipboardPeer> live_clipboard_peers(transport::TransportService& service);
// The product's watcher for `service`: the installed clipboard's wake-ups, detection on the
// clipboard pool, images through send_clipboard_image. Spawned on the service's executor.
void spawn_clipboard_watcher(transport::TransportServiceHandle service);

}  // namespace danvelo::clipboard
