#pragma once
// Writing a peer's clipboard content locally, recorded in the echo state so that it is not sent back.
#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.h"
#include "clipboard/clipboard_sync.h"
#include "platform/clipboard.h"

namespace danvelo::clipboard {

// Each records what it writes in `state`, the process's unless a test keeps one of its own.
base::Status apply_remote_text(platform::Clipboard& clipboard, std::string_view text, EchoState& state = echo_state());
// Blocking (decodes and writes); runs on the image pool. A PNG whose header declares more than
// kMaxRemoteImagePixels is refused before decoding.
base::Status apply_remote_image(platform::Clipboard& clipboard, std::span<const uint8_t> png, EchoState& state = echo_state());
// A session became live: the current text is offered again when it was copied here since the last
// write of a peer's content; a peer's content is never offered back; known images stay known.
void reset_clipboard_echo_state(EchoState& state = echo_state());

}  // namespace danvelo::clipboard
