#pragma once
// The main window's saved size (window_state.json) and the window-event handler that keeps it
// and hands the close button to the front end.
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/desktop_shell.h"
#include "base/clock.h"
#include "base/event_emitter.h"
#include "base/poisonable_mutex.h"

namespace danvelo::app {

inline constexpr const char* kWindowStateFile = "window_state.json";
inline constexpr uint32_t kDefaultWindowWidth = 1180;
inline constexpr uint32_t kDefaultWindowHeight = 700;
inline constexpr uint32_t kMinWindowWidth = 820;
inline constexpr uint32_t kMinWindowHeight = 560;
inline constexpr std::chrono::milliseconds kWindowSaveInterval{300};
inline constexpr const char* kWindowCloseRequestedEvent = "window-close-requested";

struct LogicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const LogicalSize&) const = default;
};

// The managed state "window_state": the file and the instant of the last throttled save.
class WindowStateStore {
 public:
  explicit WindowStateStore(const std::filesystem::path& app_data_dir, const base::Clock& clock = base::system_clock());

  const std::filesystem::path& file() const { return file_; }
  const base::Clock& clock() const { return clock_; }

  // The size to open the main window with: the saved size raised to the minimum, or the
  // default when the file is missing, malformed or holds a zero. Logs nothing.
  LogicalSize saved_size() const;

  // True (and the slot taken) when at least 300 ms passed since the last throttled save.
  bool take_save_slot();

  base::PoisonableMutex<base::Instant>& last_save_for_test() { return last_save_; }

 private:
  std::filesystem::path file_;
  const base::Clock& clock_;
  base::PoisonableMutex<base::Instant> last_save_;
};

// The file's bytes, {"schema_version":1,"width":W,"height":H}.
std::string window_state_json(uint32_t width, uint32_t height);

// Writes the file whole; failures are logged under "window_state", never returned.
void save_window_state(const WindowStateStore& store, uint32_t width, uint32_t height);

// physical / scale rounded to the nearest whole number (halves away from zero), kept within u32.
uint32_t logical_from_physical(uint32_t physical, double scale);

enum class WindowEventKind : uint8_t { Resized, CloseRequested, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  PhysicalSize size;  // Resized: the new inner size in physical pixels
};

struct WindowEventOutcome {
  bool cancel_close = false;
};

// The global window-event handler. `store` may be null before it is registered; the close
// request is then still cancelled and handed to the front end.
WindowEventOutcome handle_window_event(WindowStateStore* store, Window& window, const WindowEvent& event,
                                       base::EventEmitter& events);

}  // namespace danvelo::app
