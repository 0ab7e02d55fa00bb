#pragma once
// The log facility: app.log (every subsystem) and renderer.log (the front end), appended,
// rotated at 10 MiB, pruned to five files each, secrets masked. Never fails its caller.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/poisonable_mutex.h"
#include "base/result.h"

namespace danvelo::diagnostics {

inline constexpr uint64_t kRotateThreshold = 0x9FFFFF;  // rotate when larger
inline constexpr size_t kKeptLogFiles = 5;
inline constexpr const char* kAppVersion = "2.10.1";

struct LogFile {
  std::filesystem::path path;
  int fd = -1;
  uint64_t size = 0;
  uint64_t writes = 0;

  LogFile() = default;
  LogFile(LogFile&& o) noexcept;
  LogFile& operator=(LogFile&& o) noexcept;
  LogFile(const LogFile&) = delete;
  ~LogFile();
};

using SharedLog = base::PoisonableMutex<LogFile>;

void init_logging();
std::filesystem::path resolve_log_dir();
std::filesystem::path current_log_dir();

// Creates `dir` and its missing parents as 0700 folders and makes `dir` itself 0700.
base::Status create_private_log_dir(const std::filesystem::path& dir);
// Opens (creating) `dir`/`name` for appending, as a 0600 file in a 0700 folder.
base::Result<LogFile> open_log_file(const std::filesystem::path& dir, std::string_view name);
void prune_log_files(const std::filesystem::path& dir, std::string_view stem);
base::Status write_log_bytes(LogFile& log, std::string_view bytes);

// The open log, opening it under current_log_dir() when needed; nullptr when that fails.
SharedLog* app_log_file();
SharedLog* renderer_log_file();

void log_line(std::string_view target, std::string message);
void log_text(std::string_view target, std::string_view message);
void log_perf(std::string_view message);

std::string flatten_log_message(std::string_view message);
std::string redact_secrets(std::string_view message);
std::string format_log_timestamp(std::chrono::system_clock::time_point when);
std::string format_log_timestamp();

// Test hook: forgets the recorded directory and both logs (kept open: a test's threads may
// still write to them).
void reset_logging_for_test();

}  // namespace danvelo::diagnostics
