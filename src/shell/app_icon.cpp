#include "shell/app_icon.h"

#include <gdk/gdk.h>

#include <cmath>

namespace danvelo::shell {
namespace {

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

}  // namespace

GdkPixbuf* draw_app_icon() {
  const int size = 256;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  cairo_t* cr = cairo_create(surface);
  // Dark tile.
  rounded_rect(cr, 8, 8, 240, 240, 48);
  cairo_set_source_rgb(cr, 0x08 / 255.0, 0x0a / 255.0, 0x0f / 255.0);
  cairo_fill(cr);
  // Two screens side by side in the accent colour.
  cairo_set_source_rgb(cr, 0x00 / 255.0, 0xf2 / 255.0, 0xc3 / 255.0);
  cairo_set_line_width(cr, 12);
  rounded_rect(cr, 36, 72, 84, 64, 10);
  cairo_stroke(cr);
  rounded_rect(cr, 136, 72, 84, 64, 10);
  cairo_stroke(cr);
  // The pointer crossing between them.
  cairo_move_to(cr, 118, 150);
  cairo_line_to(cr, 118, 214);
  cairo_line_to(cr, 134, 198);
  cairo_line_to(cr, 146, 222);
  cairo_line_to(cr, 158, 216);
  cairo_line_to(cr, 146, 192);
  cairo_line_to(cr, 168, 192);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_surface_flush(surface);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, size, size);
  cairo_surface_destroy(surface);
  return pixbuf;
}

std::string app_icon_png(GdkPixbuf* icon) {
  if (!icon) return {};
  gchar* buffer = nullptr;
  gsize length = 0;
  if (!gdk_pixbuf_save_to_buffer(icon, &buffer, &length, "png", nullptr, nullptr)) return {};
  std::string bytes(buffer, length);
  g_free(buffer);
  return bytes;
}

}  // namespace danvelo::shell
