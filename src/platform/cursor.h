#pragma once
// The cursor: position, placement and the clip rectangle, in physical pixels.
#include <cstdint>
#include <optional>

namespace danvelo::platform {

struct PixelPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// right and bottom are exclusive.
struct PixelRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const PixelRect&) const = default;
  bool empty() const { return right <= left || bottom <= top; }
  bool contains(int32_t x, int32_t y) const { return left <= x && x < right && top <= y && y < bottom; }
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual std::optional<PixelPoint> cursor_pos() = 0;
  // Places the cursor; false when the system refused.
  virtual bool set_cursor_pos(int32_t x, int32_t y) = 0;
  // The rectangle the cursor is confined to (the whole desktop when not confined).
  virtual std::optional<PixelRect> clip_rect() = 0;
  // Confines the cursor to `rect`, or frees it with nullopt.
  virtual bool clip_cursor(std::optional<PixelRect> rect) = 0;
};

}  // namespace danvelo::platform
