#pragma once
// The system clipboard: a change counter, text and 8-bit RGBA images. Backends: sim/ (tests) and
// x11/ (a thread with its own X connection).
#include <cstdint>
#include <memory>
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
};

// The process-wide clipboard; until one is installed, one that holds nothing and refuses writes.
std::shared_ptr<Clipboard> clipboard();
void install_clipboard(std::shared_ptr<Clipboard> backend);

}  // namespace danvelo::platform
