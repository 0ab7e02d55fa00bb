#include "platform/sim/sim_clipboard.h"

namespace danvelo::platform::sim {

void SimClipboard::bump() {
  if (!script_.empty()) {
    sequence_ = script_.front();
    script_.pop_front();
  } else {
    ++sequence_;
  }
}

void SimClipboard::changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    if (reports_) listener = listener_;
  }
  if (listener) listener();
}

void SimClipboard::copy_text(std::string text) {
  {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    image_.reset();
    png_.reset();
    bump();
  }
  changed();
}

void SimClipboard::copy_image(RgbaImage image) {
  {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
    text_.reset();
    png_.reset();
    bump();
  }
  changed();
}

void SimClipboard::copy_both(std::string text, RgbaImage image) {
  {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    image_ = std::move(image);
    png_.reset();
    bump();
  }
  changed();
}

void SimClipboard::copy_png(std::vector<uint8_t> png, RgbaImage pixels) {
  {
    std::lock_guard lock(mutex_);
    png_ = std::move(png);
    image_ = std::move(pixels);
    text_.reset();
    bump();
  }
  changed();
}

void SimClipboard::clear() {
  {
    std::lock_guard lock(mutex_);
    text_.reset();
    image_.reset();
    png_.reset();
    bump();
  }
  changed();
}

void SimClipboard::set_keeps_png(bool keeps) {
  std::lock_guard lock(mutex_);
  keeps_png_ = keeps;
}

void SimClipboard::set_reports_changes(bool reports) {
  std::lock_guard lock(mutex_);
  reports_ = reports;
}

void SimClipboard::set_sequence_always_zero(bool zero) {
  std::lock_guard lock(mutex_);
  zero_ = zero;
}

void SimClipboard::script_sequence(std::deque<uint64_t> numbers) {
  std::lock_guard lock(mutex_);
  script_ = std::move(numbers);
}

void SimClipboard::set_write_error(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  write_error_ = std::move(error);
}

std::optional<std::string> SimClipboard::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<RgbaImage> SimClipboard::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

std::optional<std::vector<uint8_t>> SimClipboard::png() const {
  std::lock_guard lock(mutex_);
  return png_;
}

size_t SimClipboard::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

size_t SimClipboard::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

uint64_t SimClipboard::sequence_number() {
  std::lock_guard lock(mutex_);
  return zero_ ? 0 : sequence_;
}

base::Result<std::string> SimClipboard::read_text() {
  base::Result<std::string> out = base::fail("the clipboard holds no text");
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (text_) out = *text_;
  }
  after_read();
  return out;
}

base::Result<RgbaImage> SimClipboard::read_image() {
  base::Result<RgbaImage> out = base::fail("the clipboard holds no image");
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (image_) out = *image_;
  }
  after_read();
  return out;
}

void SimClipboard::set_read_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  read_hook_ = std::move(hook);
}

void SimClipboard::after_read() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    hook = read_hook_;
  }
  if (hook) hook();
}

base::Status SimClipboard::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (write_error_) return base::fail(*write_error_);
  text_ = std::string(text);
  image_.reset();
  png_.reset();
  bump();
  ++writes_;
  return base::ok();
}

base::Status SimClipboard::write_image(const RgbaImage& image) {
  std::lock_guard lock(mutex_);
  if (write_error_) return base::fail(*write_error_);
  image_ = image;
  text_.reset();
  png_.reset();
  bump();
  ++writes_;
  return base::ok();
}

bool SimClipboard::set_change_listener(std::function<void()> on_change) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(on_change);
  return reports_;
}

bool SimClipboard::keeps_png() const {
  std::lock_guard lock(mutex_);
  return keeps_png_;
}

base::Result<std::vector<uint8_t>> SimClipboard::read_png() {
  base::Result<std::vector<uint8_t>> out = base::fail("the clipboard holds no PNG file");
  {
    std::lock_guard lock(mutex_);
    ++reads_;
    if (keeps_png_ && png_) out = *png_;
  }
  after_read();
  return out;
}

base::Status SimClipboard::write_png(std::span<const uint8_t> png, const RgbaImage& pixels) {
  std::lock_guard lock(mutex_);
  if (write_error_) return base::fail(*write_error_);
  image_ = pixels;
  if (keeps_png_) {
    png_ = std::vector<uint8_t>(png.begin(), png.end());
  } else {
    png_.reset();
  }
  text_.reset();
  bump();
  ++writes_;
  return base::ok();
}

}  // namespace danvelo::platform::sim
