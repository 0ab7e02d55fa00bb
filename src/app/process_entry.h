#pragma once
// Process start instant, interface language and elevation.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "app/app_handle.h"
#include "runtime/language.h"

namespace danvelo::app {

// Sets the start instant when it is not set yet (the first caller wins).
void mark_process_start();
bool process_start_is_set();
// Time since the start instant; zero when unset.
std::chrono::nanoseconds elapsed_since_process_start();
uint64_t elapsed_millis_since_process_start();

// The language flag itself lives in runtime/; app/ code names it unqualified.
using runtime::desktop_language;
using runtime::language_is_english;
using runtime::set_desktop_language_flag;

uint8_t language_from_tag(std::string_view tag);
void detect_locale();

// Relaunches the program elevated; true when the request was accepted.
bool relaunch_elevated();

// The process entry's steps before the application is built: start instant, logging, the first
// [PERF] line, elevation. Returns false when an elevated copy took over and this process should end.
bool enter_process();

// "Failed to initialize Danvelo runtime: {detail}" in the current language.
std::string start_failure_text(std::string_view detail);

void exit_app(AppHandle& app);

// Test hook.
void reset_process_start_for_test();

}  // namespace danvelo::app
