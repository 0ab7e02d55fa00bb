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

// Each judges the offer against what `state` (the process's unless a test keeps one of its own)
// holds (judge_offer) and writes only new content, recorded as received from `device_id` (empty: a
// peer not remembered); a local copy the write replaces is kept for that device (note_before_write).
// Both block on the clipboard (its look, then the write, under the look lock): neither runs on the
// runtime (texts come through peer_text_queue, images through the image pool).
base::Status apply_remote_text(platform::Clipboard& clipboard, std::string_view text, EchoState& state = echo_state(),
                               const std::string& device_id = {});
// Blocking (decodes and writes); runs on the image pool. A PNG whose header declares more than
// kMaxRemoteImagePixels is refused before decoding; of one that decodes only the picture is
// written (png_picture_only), as a PNG file where the clipboard keeps them.
base::Status apply_remote_image(platform::Clipboard& clipboard, std::span<const uint8_t> png, EchoState& state = echo_state(),
                                const std::string& device_id = {});
// A session with `device_id` became live: it is offered what is held here unless its `synced`
// equals it, whatever went out over the old session.
void reset_clipboard_echo_state(EchoState& state = echo_state(), const std::string& device_id = {});

}  // namespace danvelo::clipboard
