#pragma once
// The look at the local clipboard: while sync is on and a peer session is live, at each wake-up
// (a change the clipboard reports, or every 450 ms where it reports none) each session is offered
// what the clipboard holds unless its device is known to hold it already (take_offers), text as a
// control message and an image on a stream of its own; a heartbeat queued after it tells when the
// device has read it (offer_arrived).
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/stop_flag.h"
#include "clipboard/detection.h"
#include "net/quic/quic.h"
#include "platform/clipboard.h"
#include "transport/transport_service.h"

namespace danvelo::clipboard {

inline constexpr std::chrono::milliseconds kWatchPeriod{450};
// Looks follow each other at least this far apart: a flood of changes is coalesced into one look
// (the newest content wins), so a peer gets at most about ten offers a second.
inline constexpr std::chrono::milliseconds kLookSpacing{100};

// One live session as the watcher sees it.
struct ClipboardPeer {
  std::string device_id;  // the authenticated peer's; empty when unknown
  std::shared_ptr<net::quic::Connection> connection;
  std::shared_ptr<std::atomic<bool>> stopped;  // the control session's stop flag
  // Submits a ClipboardText message and waits for the submission; failures are the callee's.
  std::function<base::Task<void>(std::string)> send_text;
  // Queues a heartbeat after what was submitted so far; `answered` runs once the peer answers it.
  std::function<base::Task<void>(std::function<void()> answered)> confirm;
};

struct WatcherHooks {
  std::function<bool()> service_stopped;
  // The live sessions, copied out under the table's lock; empty when it is poisoned.
  std::function<std::vector<ClipboardPeer>()> snapshot;
  // The next wake-up (clipboard_wakeups); false when its source is gone.
  std::function<base::Task<bool>()> next_tick;
  // One detection (poll_local_clipboard) on the blocking pool, skipped where local_offer_possible
  // rules it out; may throw.
  std::function<base::Task<LocalClipboardChange>()> poll;
  // Started without waiting, once per session and image; `sent` runs once the image was written whole.
  std::function<void(std::shared_ptr<net::quic::Connection>, std::vector<uint8_t> png, uint32_t width, uint32_t height,
                     std::function<void()> sent)>
      send_image;
  // Runs `task` without waiting.
  std::function<void(base::Task<void> task)> spawn;
  // Wakes the watcher at `at` (of the clipboard's clock); may be empty.
  std::function<void(base::Instant at)> wake_at;
  // Waits before a look until the spacing since the last one has passed (spaced_looks); may be empty.
  std::function<base::Task<void>()> pace;
};

// Waits, when the last call returned less than `spacing` ago, until that much has passed since;
// ends early on `stop`.
std::function<base::Task<void>()> spaced_looks(const base::Executor& ex, base::StopFlag stop,
                                               std::chrono::nanoseconds spacing = kLookSpacing);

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
// on, a peer's content was written here (no change is reported for it), a local copy was kept for
// a peer, an older copy came back.
void wake_clipboard_watchers();

// The live sessions of the transport service as clipboard peers.
std::vector<ClipboardPeer> live_clipboard_peers(transport::TransportService& service);
// The product's watcher for `service`: the installed clipboard's wake-ups, detection on the
// clipboard pool, images through send_clipboard_image. Spawned on the service's executor.
void spawn_clipboard_watcher(transport::TransportServiceHandle service);

}  // namespace danvelo::clipboard
