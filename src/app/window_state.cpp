#include "app/window_state.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/json.h"
#include "diagnostics/log.h"
#include "platform/files.h"

namespace danvelo::app {
namespace json = base::json;

WindowStateStore::WindowStateStore(const std::filesystem::path& app_data_dir, const base::Clock& clock)
    : file_(app_data_dir / kWindowStateFile), clock_(clock), last_save_(clock.now() - kWindowSaveInterval) {
  platform::remove_write_leftovers(file_);
}

LogicalSize WindowStateStore::saved_size() const {
  const LogicalSize fallback{kDefaultWindowWidth, kDefaultWindowHeight};
  auto bytes = platform::read_file(file_);
  if (!bytes) return fallback;
  auto doc = json::parse_strict(*bytes);
  if (!doc || !doc->is_object()) return fallback;
  uint32_t fields[3];
  const char* names[3] = {"schema_version", "width", "height"};
  for (int i = 0; i < 3; ++i) {
    auto it = doc->find(names[i]);
    if (it == doc->end()) return fallback;
    auto v = json::as_u32(*it);
    if (!v) return fallback;
    fields[i] = *v;
  }
  if (fields[1] == 0 || fields[2] == 0) return fallback;
  return {std::max(fields[1], kMinWindowWidth), std::max(fields[2], kMinWindowHeight)};
}

bool WindowStateStore::take_save_slot() {
  auto guard = last_save_.lock_ignoring_poison();
  base::Instant now = clock_.now();
  if (now < *guard || now - *guard < kWindowSaveInterval) return false;
  *guard = now;
  return true;
}

std::string window_state_json(uint32_t width, uint32_t height) {
  json::Value v{{"schema_version", 1}, {"width", width}, {"height", height}};
  return json::dump_compact(v);
}

void save_window_state(const WindowStateStore& store, uint32_t width, uint32_t height) {
  std::string bytes;
  try {
    bytes = window_state_json(width, height);
  } catch (const std::exception& e) {
    diagnostics::log_line("window_state", fmt::format("窗口大小序列化失败: {}", e.what()));
    return;
  }
  // The data folder may not exist yet on a first start.
  std::error_code ec;
  std::filesystem::create_directories(store.file().parent_path(), ec);
  if (auto written = platform::write_file_atomic(store.file(), bytes); !written)
    diagnostics::log_line("window_state", fmt::format("窗口大小保存失败: {}", written.error()));
}

uint32_t logical_from_physical(uint32_t physical, double scale) {
  double v = std::round(static_cast<double>(physical) / scale);
  if (!(v >= 0)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

namespace {

bool answer_or_false(const base::Result<bool>& r) { return r && *r; }

// A failed query, and a scale that cannot divide a size, count as 1.0.
double scale_or_one(const Window& window) {
  auto s = window.scale_factor();
  if (!s || !std::isfinite(*s) || *s <= 0) return 1.0;
  return *s;
}

bool fullscreen_or_maximised(const Window& window) {
  return answer_or_false(window.is_fullscreen()) || answer_or_false(window.is_maximized());
}

}  // namespace

WindowEventOutcome handle_window_event(WindowStateStore* store, Window& window, const WindowEvent& event,
                                       base::EventEmitter& events) {
  switch (event.kind) {
    case WindowEventKind::Resized: {
      if (!store || event.size.width == 0 || event.size.height == 0) return {};
      if (fullscreen_or_maximised(window)) return {};
      double scale = scale_or_one(window);
      uint32_t w = logical_from_physical(event.size.width, scale);
      uint32_t h = logical_from_physical(event.size.height, scale);
      if (store->take_save_slot()) save_window_state(*store, w, h);
      return {};
    }
    case WindowEventKind::CloseRequested: {
      if (store && !fullscreen_or_maximised(window)) {
        if (auto size = window.inner_size(); size && size->width != 0 && size->height != 0) {
          double scale = scale_or_one(window);
          save_window_state(*store, logical_from_physical(size->width, scale), logical_from_physical(size->height, scale));
        }
      }
      events.emit(kWindowCloseRequestedEvent, nullptr);
      return {.cancel_close = true};
    }
    case WindowEventKind::Other: return {};
  }
  return {};
}

}  // namespace danvelo::app
