#pragma once
// Writing a peer's clipboard content locally, recorded in the echo state so that it is not sent back.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clipboard/clipboard_sync.h"
#include "platform/clipboard.h"

namespace danvelo::clipboard {

// Each records what it writes in `state`, the process's unless a test keeps one of its own, as
// received from `device_id` (empty: a peer not remembered). A repeated offer (take_repeat_offer) is
// not written; otherwise a local copy not yet detected is kept for the watcher first
// (keep_unseen_local_change).
base::Status apply_remote_text(platform::Clipboard& clipboard, std::string_view text, EchoState& state = echo_state(),
                               const std::string& device_id = {});
// Blocking (decodes and writes); runs on the image pool. A PNG whose header declares more than
// kMaxRemoteImagePixels is refused before decoding; one that decodes is written as it is where
// the clipboard keeps PNG files.
base::Status apply_remote_image(platform::Clipboard& clipboard, std::span<const uint8_t> png, EchoState& state = echo_state(),
                                const std::string& device_id = {});
// A session with `device_id` became live: the current content is looked at again and offered when
// it was copied on this computer; a peer's content is never offered back.
void reset_clipboard_echo_state(EchoState& state = echo_state(), const std::string& device_id = {});

}  // namespace danvelo::clipboard
