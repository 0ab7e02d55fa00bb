#include "input/input_event.h"

#include <fmt/format.h>

namespace danvelo::input {

std::string key_text(const KeyboardKey& key) {
  if (const auto* s = std::get_if<WindowsScanKey>(&key))
    return fmt::format("WindowsScan {{ scan_code: {}, extended: {} }}", s->scan_code, s->extended ? "true" : "false");
  const auto& h = std::get<HidKey>(key);
  return fmt::format("Hid {{ usage_page: {}, usage: {} }}", h.usage_page, h.usage);
}

const char* mouse_button_name(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "left";
    case MouseButton::Right: return "right";
    case MouseButton::Middle: return "middle";
    case MouseButton::Back: return "back";
    case MouseButton::Forward: return "forward";
  }
  return "left";
}

}  // namespace danvelo::input
