#include "clipboard/detection.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/unicode.h"
#include "clipboard/clipboard_sync.h"
#include "platform/png_codec.h"

namespace danvelo::clipboard {

using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;
namespace {

bool in_quiet_period(EchoState& state) {
  auto guard = state.last_remote_image_apply.lock();
  if (!guard || !**guard) return false;
  return clipboard_clock().now() - ***guard < std::chrono::seconds(2);
}

// A new image, or none (then the text is looked at).
std::optional<ImageChange> detect_image(platform::Clipboard& clipboard, EchoState& state, bool& give_up) {
  auto image = clipboard.read_image();
  if (!image || image->width == 0 || image->height == 0 || image->rgba.empty()) return std::nullopt;
  if (image->width > kMaxClipboardSide || image->height > kMaxClipboardSide) {
    clipboard_log(fmt::format("event=clipboard_image_dropped reason=dimension_exceeds_limit width={} height={}", image->width,
                              image->height));
    return std::nullopt;
  }
  uint64_t expected = uint64_t{image->width} * image->height * 4;
  if (image->rgba.size() != expected) {
    clipboard_log(fmt::format("event=clipboard_image_dropped reason=invalid_raw_byte_length expected={} actual={}", expected,
                              image->rgba.size()));
    return std::nullopt;
  }
  uint64_t fp = image_fingerprint(image->width, image->height, image->rgba);
  {
    auto guard = state.last_image_fingerprint.lock();
    if (guard && **guard == fp) return std::nullopt;
  }
  auto started = std::chrono::steady_clock::now();
  auto png = encode_png_rgba(*image);
  if (!png) {
    clipboard_log(fmt::format("event=clipboard_image_encode_failed error={}", png.error()));
    return std::nullopt;
  }
  auto cost_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  clipboard_log(fmt::format("event=clipboard_image_encoded width={} height={} raw_len={} png_len={} cost_ms={} hash={:016x}",
                            image->width, image->height, image->rgba.size(), png->size(), cost_ms, fp));
  auto guard = state.last_image_fingerprint.lock();
  if (!guard) {
    give_up = true;
    return std::nullopt;
  }
  if (**guard == fp) return std::nullopt;
  **guard = fp;
  guard->release();
  clipboard_log(fmt::format("event=clipboard_local_image_detected width={} height={} png_len={} hash={:016x}", image->width,
                            image->height, png->size(), fp));
  auto offer = std::make_shared<OfferContent>();
  offer->key = ContentKey{true, fp};
  offer->png = std::make_shared<const std::vector<uint8_t>>(*png);
  offer->width = image->width;
  offer->height = image->height;
  note_detected(state, std::move(offer));
  return ImageChange{std::move(*png), image->width, image->height, fp};
}

}  // namespace

LocalClipboardChange poll_local_clipboard(platform::Clipboard& clipboard, EchoState& state) {
  if (!state.sync_enabled.load(std::memory_order_relaxed)) return NoChange{};
  uint64_t seq = clipboard.sequence_number();
  if (seq != 0) {
    if (seq == state.last_seen_sequence.load(std::memory_order_relaxed)) return NoChange{};
    state.last_seen_sequence.store(seq, std::memory_order_relaxed);
    if (seq == state.last_written_sequence.load(std::memory_order_relaxed)) return NoChange{};
  }
  if (!in_quiet_period(state)) {
    bool give_up = false;
    if (auto image = detect_image(clipboard, state, give_up)) return std::move(*image);
    if (give_up) return NoChange{};
  }
  auto text = clipboard.read_text();
  if (!text) return NoChange{};
  if (base::trim_unicode_whitespace(*text).empty()) return NoChange{};
  if (text->size() > kMaxClipboardText) {
    clipboard_log(fmt::format("event=clipboard_text_dropped reason=size_exceeded len={} limit={}", text->size(), kMaxClipboardText));
    return NoChange{};
  }
  uint64_t fp = text_fingerprint(*text);
  {
    auto guard = state.last_text_fingerprint.lock();
    if (!guard || **guard == fp) return NoChange{};
    **guard = fp;
  }
  note_detected(state, std::make_shared<const OfferContent>(OfferContent{ContentKey{false, fp}, *text, nullptr, 0, 0}));
  clipboard_log(fmt::format("event=clipboard_local_text_detected len={} hash={:016x}", text->size(), fp));
  return TextChange{std::move(*text)};
}

void look_before_write(platform::Clipboard& clipboard, EchoState& state) {
  const uint64_t seq = clipboard.sequence_number();
  if (seq != 0 && seq == state.last_seen_sequence.load(std::memory_order_relaxed)) return;
  (void)poll_local_clipboard(clipboard, state);
}

}  // namespace danvelo::clipboard
