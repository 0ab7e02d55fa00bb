#pragma once
// The system clipboard: a change counter, text and 8-bit RGBA images. Backends: sim/ (tests) and
// x11/ (a thread with its own X connection).
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace danvelo::platform {

// Pixels row by row, four bytes (R, G, B, A) each.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
  bool operator==(const RgbaImage&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Rises with every change of the clipboard's owner, our own writes included (visible as soon as
  // the write returns); 0 when the system keeps no such number.
  virtual uint64_t sequence_number() = 0;
  // Fails when the clipboard holds no text.
  virtual base::Result<std::string> read_text() = 0;
  // Fails when the clipboard holds no image.
  virtual base::Result<RgbaImage> read_image() = 0;
  // Each replaces the clipboard's content.
  virtual base::Status write_text(std::string_view text) = 0;
  virtual base::Status write_image(const RgbaImage& image) = 0;

  // Where the system reports changes as they happen: `on_change` is then called, on any thread,
  // after each rise of the sequence number that another program caused, and true is returned;
  // it replaces an earlier listener. False: nothing is reported and the caller polls.
  virtual bool set_change_listener(std::function<void()> on_change) {
    (void)on_change;
    return false;
  }
  // True when images are kept as PNG files: read_png then gives the owner's file unchanged and
  // write_png offers the given file as it is.
  virtual bool keeps_png() const { return false; }
  // The PNG file the owner offers; fails when the clipboard holds none.
  virtual base::Result<std::vector<uint8_t>> read_png() { return base::fail("the clipboard keeps no PNG files"); }
  // Replaces the content with an image given both as a PNG file and as its pixels.
  virtual base::Status write_png(std::span<const uint8_t> png, const RgbaImage& pixels) {
    (void)png;
    return write_image(pixels);
  }
};

// The process-wide clipboard; until one is installed, one that holds nothing and refuses writes.
std::shared_ptr<Clipboard> clipboard();
void install_clipboard(std::shared_ptr<Clipboard> backend);

}  // namespace danvelo::platform
