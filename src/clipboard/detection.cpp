#include "clipboard/detection.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/memory_release.h"
#include "base/unicode.h"
#include "clipboard/clipboard_sync.h"
#include "platform/png_chunks.h"
#include "platform/png_codec.h"

namespace danvelo::clipboard {

using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;
namespace {

constexpr std::chrono::seconds kImageQuietTime{2};

// The end of the quiet time after a peer's image, while it lasts.
std::optional<base::Instant> quiet_period_end(EchoState& state) {
  auto guard = state.last_remote_image_apply.lock();
  if (!guard || !**guard) return std::nullopt;
  auto end = ***guard + kImageQuietTime;
  if (clipboard_clock().now() >= end) return std::nullopt;
  return end;
}

// The clipboard's image as pixels and, where the clipboard keeps PNG files, the owner's file with
// only its picture (png_picture_only). A file's header is checked before its pixels are decoded,
// under the decoder's limit.
struct ReadImage {
  platform::RgbaImage pixels;
  std::optional<std::vector<uint8_t>> png;
};
std::optional<ReadImage> read_image(platform::Clipboard& clipboard) {
  if (!clipboard.keeps_png()) {
    auto image = clipboard.read_image();
    if (!image) return std::nullopt;
    return ReadImage{std::move(*image), std::nullopt};
  }
  auto read = clipboard.read_png();
  if (!read || read->empty()) return std::nullopt;
  // Only the picture goes on: what else the owner's file carries stays here.
  auto png = platform::png_picture_only(*read);
  if (!png) return std::nullopt;
  auto size = read_png_size(*png);
  if (!size) return std::nullopt;
  // Too large a side: reported by its size alone, for the caller's log.
  if (size->width > kMaxClipboardSide || size->height > kMaxClipboardSide)
    return ReadImage{{size->width, size->height, {}}, std::nullopt};
  auto image = decode_png_rgba(*png, kPngDecodeLimit);
  if (!image) return std::nullopt;
  return ReadImage{std::move(*image), std::move(*png)};
}

// A new image, or none (then the text is looked at).
std::optional<ImageChange> detect_image(platform::Clipboard& clipboard, EchoState& state, bool& give_up) {
  auto read = read_image(clipboard);
  if (!read) {
    store_fingerprint(state.last_image_fingerprint, std::nullopt);  // no image held: the same one copied again is a change
    return std::nullopt;
  }
  auto* image = &read->pixels;
  if (image->width == 0 || image->height == 0) return std::nullopt;
  if (image->width > kMaxClipboardSide || image->height > kMaxClipboardSide) {
    clipboard_log(fmt::format("event=clipboard_image_dropped reason=dimension_exceeds_limit width={} height={}", image->width,
                              image->height));
    return std::nullopt;
  }
  if (image->rgba.empty()) return std::nullopt;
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
  // The owner's picture goes out as its file has it; pixels only, or a file too large for a peer, are encoded.
  base::Result<std::vector<uint8_t>> png = base::fail("");
  if (read->png && read->png->size() <= kMaxClipboardPng) {
    png = std::move(*read->png);
  } else {
    auto started = std::chrono::steady_clock::now();
    png = encode_png_rgba(*image);
    if (!png) {
      clipboard_log(fmt::format("event=clipboard_image_encode_failed error={}", png.error()));
      return std::nullopt;
    }
    auto cost_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    clipboard_log(fmt::format("event=clipboard_image_encoded width={} height={} raw_len={} png_len={} cost_ms={} hash={:016x}",
                              image->width, image->height, image->rgba.size(), png->size(), cost_ms, fp));
  }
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
  // No text beside the image: the last text copied again is a change.
  if (!clipboard.read_text()) store_fingerprint(state.last_text_fingerprint, std::nullopt);
  base::release_free_memory_soon();  // the pixels are freed on return
  return ImageChange{std::move(*png), image->width, image->height, fp};
}

}  // namespace

std::optional<base::Instant> take_deferred_image_look(EchoState& state) {
  auto ns = state.image_look_deferred_to.exchange(0, std::memory_order_relaxed);
  if (ns == 0) return std::nullopt;
  return base::Instant(base::Instant::duration(ns));
}

namespace {

LocalClipboardChange look_at(platform::Clipboard& clipboard, EchoState& state) {
  if (!state.sync_enabled.load(std::memory_order_relaxed)) return NoChange{};
  uint64_t seq = clipboard.sequence_number();
  uint64_t seen_before = 0;
  if (seq != 0) {
    seen_before = state.last_seen_sequence.load(std::memory_order_relaxed);
    if (seq == seen_before) return NoChange{};
    state.last_seen_sequence.store(seq, std::memory_order_relaxed);
    if (seq == state.last_written_sequence.load(std::memory_order_relaxed)) return NoChange{};
  }
  if (auto quiet_end = quiet_period_end(state)) {
    // The image is not read yet, so the change stays unseen and is read again once the quiet
    // time ends: a copy made meanwhile is not lost.
    if (seq != 0) state.last_seen_sequence.store(seen_before, std::memory_order_relaxed);
    state.image_look_deferred_to.store(quiet_end->time_since_epoch().count(), std::memory_order_relaxed);
  } else {
    bool give_up = false;
    if (auto image = detect_image(clipboard, state, give_up)) return std::move(*image);
    if (give_up) return NoChange{};
  }
  auto text = clipboard.read_text();
  if (!text) {
    store_fingerprint(state.last_text_fingerprint, std::nullopt);
    return NoChange{};
  }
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

}  // namespace

LocalClipboardChange poll_local_clipboard(platform::Clipboard& clipboard, EchoState& state) {
  if (!state.sync_enabled.load(std::memory_order_relaxed)) return NoChange{};
  auto look = lock_look(state);
  return look_at(clipboard, state);
}

void look_before_write(platform::Clipboard& clipboard, EchoState& state, const std::unique_lock<std::mutex>& look) {
  (void)look;
  const uint64_t seq = clipboard.sequence_number();
  if (seq != 0 && seq == state.last_seen_sequence.load(std::memory_order_relaxed)) return;
  (void)look_at(clipboard, state);
}

bool local_offer_possible(platform::Clipboard& clipboard, EchoState& state) {
  if (!state.sync_enabled.load(std::memory_order_relaxed)) return false;
  const uint64_t seq = clipboard.sequence_number();
  return seq == 0 || seq != state.last_seen_sequence.load(std::memory_order_relaxed);
}

}  // namespace danvelo::clipboard
