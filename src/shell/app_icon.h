#pragma once
// The application's window icon, drawn at start (no image files to ship or find).
#include <string>

typedef struct _GdkPixbuf GdkPixbuf;

namespace danvelo::shell {

// A new 256 x 256 icon; nullptr when drawing failed. The caller owns the reference.
GdkPixbuf* draw_app_icon();

// The icon as PNG bytes; empty on failure.
std::string app_icon_png(GdkPixbuf* icon);

}  // namespace danvelo::shell
