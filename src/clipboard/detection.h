#pragma once
// One look at the local clipboard: new text or a new image, or nothing.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "clipboard/clipboard_sync.h"
#include "platform/clipboard.h"

namespace danvelo::clipboard {

struct NoChange {
  bool operator==(const NoChange&) const = default;
};
struct TextChange {
  std::string text;
  bool operator==(const TextChange&) const = default;
};
struct ImageChange {
  std::vector<uint8_t> png;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const ImageChange&) const = default;
};
using LocalClipboardChange = std::variant<NoChange, TextChange, ImageChange>;

// Blocking; runs on the blocking pool. An image wins over text. `state` is the process's unless a
// test keeps one of its own.
LocalClipboardChange poll_local_clipboard(platform::Clipboard& clipboard, EchoState& state = echo_state());

}  // namespace danvelo::clipboard
