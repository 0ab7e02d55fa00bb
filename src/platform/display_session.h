#pragma once
// The graphical session the process runs in. Capture and injection go through X11: in a Wayland
// session the X server is Xwayland, which sees the pointer only over its own windows and whose
// injected input never reaches native ones, so there they are not supported.
namespace danvelo::platform {

// XDG_SESSION_TYPE is "wayland", or WAYLAND_DISPLAY is set (non-empty).
bool wayland_session();

}  // namespace danvelo::platform
