#pragma once
// One look at the local clipboard: new text or a new image, or nothing.
#include "clipboard/clipboard_sync.h"
#include "platform/clipboard.h"

namespace danvelo::clipboard {

// Blocking; runs on the blocking pool. An image wins over text. `state` is the process's unless a
// test keeps one of its own.
LocalClipboardChange poll_local_clipboard(platform::Clipboard& clipboard, EchoState& state = echo_state());
// Right before a peer's content is written: a local copy that detection has not seen yet is
// detected now and kept for the watcher, so that the write does not bury it unoffered.
void keep_unseen_local_change(platform::Clipboard& clipboard, EchoState& state);
// Without blocking, from any thread: false only when next_local_offer would certainly find
// nothing (no kept copy, and sync off or the sequence number unchanged since the last look), so
// the watcher need not hand the look to the blocking pool.
bool local_offer_possible(platform::Clipboard& clipboard, EchoState& state = echo_state());
// What the watcher offers next: a kept local copy, else a detection.
LocalClipboardChange next_local_offer(platform::Clipboard& clipboard, EchoState& state = echo_state());

}  // namespace danvelo::clipboard
