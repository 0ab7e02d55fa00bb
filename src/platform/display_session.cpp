#include "platform/display_session.h"

#include "platform/platform.h"

namespace danvelo::platform {

bool wayland_session() {
  auto& e = env();
  if (auto type = e.var("XDG_SESSION_TYPE"); type && *type == "wayland") return true;
  auto display = e.var("WAYLAND_DISPLAY");
  return display && !display->empty();
}

}  // namespace danvelo::platform
