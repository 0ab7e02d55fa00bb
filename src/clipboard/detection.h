#pragma once
// One look at the local clipboard: new text or a new image, or nothing.
#include "clipboard/clipboard_sync.h"
#include "platform/clipboard.h"

namespace danvelo::clipboard {

// Blocking; runs on the blocking pool. An image wins over text. `state` is the process's unless a
// test keeps one of its own. Takes the look lock: the change is seen and its content held in one
// step.
LocalClipboardChange poll_local_clipboard(platform::Clipboard& clipboard, EchoState& state = echo_state());
// When the last detections left an image unread for the quiet time after a peer's image: the
// instant that time ends, at which detection is to run again. Taken once.
std::optional<base::Instant> take_deferred_image_look(EchoState& state = echo_state());
// Right before a peer's content is judged, under the look lock (`look`): a local copy that
// detection has not seen yet is detected now, so that what is held here is known. A look in
// progress elsewhere has ended before the lock was had, so its content is held by then.
void look_before_write(platform::Clipboard& clipboard, EchoState& state, const std::unique_lock<std::mutex>& look);
// Without blocking, from any thread: false only when poll_local_clipboard would certainly find
// nothing (sync off, or the sequence number unchanged since the last look), so the watcher need
// not hand the look to the blocking pool.
bool local_offer_possible(platform::Clipboard& clipboard, EchoState& state = echo_state());

}  // namespace danvelo::clipboard
