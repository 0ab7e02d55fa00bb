#include "clipboard/apply.h"

#include <chrono>

#include <fmt/format.h>

#include "clipboard/clipboard_sync.h"
#include "clipboard/detection.h"
#include "clipboard/watcher.h"
#include "platform/png_chunks.h"
#include "platform/png_codec.h"

namespace danvelo::clipboard {

using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;
namespace {

void note_written(EchoState& state, uint64_t seq) {
  if (seq == 0) return;
  state.last_written_sequence.store(seq, std::memory_order_relaxed);
  state.last_seen_sequence.store(seq, std::memory_order_relaxed);
}

}  // namespace

base::Status apply_remote_text(platform::Clipboard& clipboard, std::string_view text, EchoState& state, const std::string& device_id) {
  if (text.empty()) return base::ok();
  if (text.size() > kMaxClipboardText) {
    auto error = fmt::format("ERR_CLIPBOARD_TEXT_TOO_LARGE (len={}, limit={})", text.size(), kMaxClipboardText);
    clipboard_log(fmt::format("event=clipboard_text_apply_rejected error={}", error));
    return base::fail(error);
  }
  uint64_t fp = text_fingerprint(text);
  // Looked at, judged and written in one step: no look of the watcher comes in between.
  auto look = lock_look(state);
  look_before_write(clipboard, state, look);
  if (auto verdict = judge_offer(state, device_id, ContentKey{false, fp}); verdict != OfferVerdict::Write) {
    clipboard_log(fmt::format("event=clipboard_text_ignored reason={} len={} hash={:016x}", verdict_reason(verdict), text.size(), fp));
    if (verdict == OfferVerdict::EchoOfOlder) wake_clipboard_watchers();  // a re-copy held here is insisted on
    return base::ok();
  }
  note_before_write(state, device_id);
  store_fingerprint(state.last_text_fingerprint, fp);
  store_fingerprint(state.last_image_fingerprint, std::nullopt);  // the write holds no image
  if (auto written = clipboard.write_text(text); !written) {
    auto error = fmt::format("ERR_CLIPBOARD_WRITE_TEXT: {}", written.error());
    clipboard_log(fmt::format("event=clipboard_text_apply_failed error={}", error));
    return base::fail(error);
  }
  uint64_t seq = clipboard.sequence_number();
  note_written(state, seq);
  note_received(state, device_id, std::make_shared<const OfferContent>(OfferContent{ContentKey{false, fp}, std::string(text), nullptr, 0, 0}));
  clipboard_log(fmt::format("event=clipboard_text_applied len={} hash={:016x} seq={}", text.size(), fp, seq));
  wake_clipboard_watchers();  // our own write raises no change event; the other peers are offered it
  return base::ok();
}

base::Status apply_remote_image(platform::Clipboard& clipboard, std::span<const uint8_t> received, EchoState& state,
                                const std::string& device_id) {
  if (received.empty()) return base::ok();
  if (received.size() > kMaxClipboardPng) {
    clipboard_log(fmt::format("event=clipboard_image_write_rejected reason=size_exceeded png_len={}", received.size()));
    return base::fail(fmt::format("ERR_CLIPBOARD_IMAGE_TOO_LARGE ({}MB)", kMaxClipboardPng / (1024 * 1024)));
  }
  auto started = std::chrono::steady_clock::now();
  auto parse_failed = [](const std::string& detail) {
    auto error = fmt::format("ERR_CLIPBOARD_PARSE_PNG: {}", detail);
    clipboard_log(fmt::format("event=clipboard_image_decode_failed error={}", error));
    return base::fail(error);
  };
  auto dimension_exceeded = [](uint32_t w, uint32_t h, std::string_view reason = "dimension_exceeded") {
    clipboard_log(fmt::format("event=clipboard_image_write_rejected reason={} width={} height={}", reason, w, h));
    return base::fail("ERR_CLIPBOARD_IMAGE_DIMENSION_EXCEEDED");
  };
  // Only the picture is written, its pixel data as it came: what else the file carries stays out.
  auto picture = platform::png_picture_only(received);
  if (!picture) return parse_failed(picture.error());
  const std::span<const uint8_t> png = *picture;
  // The header's size is checked before any pixel is decoded.
  auto size = read_png_size(png);
  if (!size) return parse_failed(size.error());
  if (size->width > kMaxClipboardSide || size->height > kMaxClipboardSide) return dimension_exceeded(size->width, size->height);
  if (exceeds_remote_pixels(size->width, size->height)) return dimension_exceeded(size->width, size->height, "pixel_count_exceeded");
  auto image = decode_png_rgba(png, kPngDecodeLimit);
  if (!image) return parse_failed(image.error());
  if (image->width > kMaxClipboardSide || image->height > kMaxClipboardSide) return dimension_exceeded(image->width, image->height);
  uint64_t fp = image_fingerprint(image->width, image->height, image->rgba);
  auto look = lock_look(state);
  look_before_write(clipboard, state, look);
  if (auto verdict = judge_offer(state, device_id, ContentKey{true, fp}); verdict != OfferVerdict::Write) {
    clipboard_log(fmt::format("event=clipboard_image_ignored reason={} width={} height={} hash={:016x}", verdict_reason(verdict),
                              image->width, image->height, fp));
    if (verdict == OfferVerdict::EchoOfOlder) wake_clipboard_watchers();  // a re-copy held here is insisted on
    return base::ok();
  }
  note_before_write(state, device_id);
  store_fingerprint(state.last_image_fingerprint, fp);
  store_fingerprint(state.last_text_fingerprint, std::nullopt);  // the write holds no text
  if (auto written = clipboard.write_png(png, *image); !written) {
    auto error = fmt::format("ERR_CLIPBOARD_WRITE_IMAGE: {}", written.error());
    clipboard_log(fmt::format("event=clipboard_image_apply_failed error={}", error));
    return base::fail(error);
  }
  auto cost_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  uint64_t seq = clipboard.sequence_number();
  note_written(state, seq);
  auto offer = std::make_shared<OfferContent>();
  offer->key = ContentKey{true, fp};
  offer->png = std::make_shared<const std::vector<uint8_t>>(png.begin(), png.end());
  offer->width = image->width;
  offer->height = image->height;
  note_received(state, device_id, std::move(offer));
  {
    auto guard = state.last_remote_image_apply.lock();
    if (guard) **guard = clipboard_clock().now();
  }
  clipboard_log(fmt::format("event=clipboard_image_applied width={} height={} raw_len={} png_len={} cost_ms={} hash={:016x} seq={}",
                            image->width, image->height, image->rgba.size(), png.size(), cost_ms, fp, seq));
  wake_clipboard_watchers();  // our own write raises no change event; the other peers are offered it
  return base::ok();
}

void reset_clipboard_echo_state(EchoState& state, const std::string& device_id) {
  // What the new session is offered follows from the device's `synced`; the old session's offers
  // and their answers may be lost.
  if (auto guard = state.peers.lock()) {
    auto& peer = (**guard)[device_id];
    peer.offered.reset();
    peer.displaced_on.reset();
    peer.rejected.reset();
  }
}

}  // namespace danvelo::clipboard
