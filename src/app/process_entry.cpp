#include "app/process_entry.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "base/unicode.h"
#include "diagnostics/log.h"
#include "platform/platform.h"

namespace danvelo::app {
namespace {
// Nanoseconds of the monotonic clock at process start plus one; 0 means unset.
std::atomic<int64_t> g_start_ns{0};

int64_t mono_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::MonoClock::now().time_since_epoch()).count();
}
}  // namespace

void mark_process_start() {
  int64_t expected = 0;
  g_start_ns.compare_exchange_strong(expected, mono_ns() + 1);
}

bool process_start_is_set() { return g_start_ns.load() != 0; }

std::chrono::nanoseconds elapsed_since_process_start() {
  int64_t start = g_start_ns.load();
  if (start == 0) return std::chrono::nanoseconds(0);
  int64_t d = mono_ns() - (start - 1);
  return std::chrono::nanoseconds(d < 0 ? 0 : d);
}

uint64_t elapsed_millis_since_process_start() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_since_process_start()).count());
}

void reset_process_start_for_test() { g_start_ns = 0; }

uint8_t language_from_tag(std::string_view tag) {
  std::string t = base::ascii_lower(base::trim_unicode_whitespace(tag));
  return (t.size() >= 2 && t.starts_with("zh")) ? 0 : 1;
}

void detect_locale() {
  auto& env = platform::env();
  if (auto lang = env.var("LANG")) {
    set_desktop_language_flag(language_from_tag(*lang));
    return;
  }
  if (auto all = env.var("LC_ALL")) {
    set_desktop_language_flag(language_from_tag(*all));
    return;
  }
  set_desktop_language_flag(0);
}

bool relaunch_elevated() {
  auto& process = platform::process();
  auto exe = process.executable_path();
  if (!exe) return false;
  return process.relaunch_elevated(*exe, process.arguments());
}

bool enter_process() {
  mark_process_start();
  diagnostics::init_logging();
  detect_locale();
  if (desktop_language() == 1)
    diagnostics::log_perf(fmt::format("[PERF] [1/3] Main Process Started | PID: {}", platform::process().pid()));
  else
    diagnostics::log_perf(fmt::format("[PERF] [1/3] 主进程已打开 (Main Process Started) | PID: {}", platform::process().pid()));
  if (!platform::process().is_elevated() && relaunch_elevated()) return false;
  return true;
}

std::string start_failure_text(std::string_view detail) {
  return fmt::format("{}: {}", language_is_english() ? "Failed to initialize Danvelo runtime" : "Danvelo 运行时启动失败", detail);
}

void exit_app(AppHandle& app) { app.request_exit(0); }

}  // namespace danvelo::app
