#include "diagnostics/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "base/unicode.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/platform_name.h"

namespace danvelo::diagnostics {
namespace fs = std::filesystem;
namespace {

std::atomic<fs::path*> g_log_dir{nullptr};
std::atomic<SharedLog*> g_app_log{nullptr};
std::atomic<SharedLog*> g_renderer_log{nullptr};

// Installs `candidate` when the cell is empty; returns the installed value.
template <class T>
T* install_once(std::atomic<T*>& cell, std::unique_ptr<T> candidate) {
  T* expected = nullptr;
  if (cell.compare_exchange_strong(expected, candidate.get())) return candidate.release();
  return expected;
}

std::string stem_of(std::string_view name) {
  auto stem = fs::path(std::string(name)).stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) return "log";
  return stem;
}

fs::path rotated_name(const fs::path& dir, const std::string& stem, int n) { return dir / fmt::format("{}.{}.log", stem, n); }

// Log files are readable by their owner only, also one an older version left world-readable.
int open_append(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

std::optional<uint64_t> file_length(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

void rotate(LogFile& log) {
  fs::path dir = log.path.parent_path();
  if (dir.empty()) return;
  std::string stem = stem_of(log.path.filename().string());
  std::error_code ec;
  for (int n = 4; n >= 1; --n) {
    fs::path p = rotated_name(dir, stem, n);
    if (!fs::exists(p, ec)) continue;
    if (n == 4) fs::remove(p, ec);
    else fs::rename(p, rotated_name(dir, stem, n + 1), ec);
  }
  fs::rename(log.path, rotated_name(dir, stem, 1), ec);
  int fd = open_append(log.path);
  if (fd >= 0) {
    ::close(log.fd);
    log.fd = fd;
    log.size = 0;
  }
  prune_log_files(dir, stem);
}

void write_line(SharedLog* log, const std::string& line) {
  auto guard = log->lock();
  if (!guard) return;  // poisoned: the line is dropped
  (void)write_log_bytes(**guard, line);
}

void write_app_line(std::string_view target, std::string_view message) {
  SharedLog* log = app_log_file();
  if (!log) return;
  std::string text = redact_secrets(flatten_log_message(message));
  std::string line = fmt::format("[{}] [INFO] [{}] (thread={}) {}\n", format_log_timestamp(), target, base::current_thread_name(), text);
  write_line(log, line);
}

SharedLog* open_shared(std::atomic<SharedLog*>& cell, const char* sub, const char* name) {
  if (SharedLog* log = cell.load()) return log;
  auto opened = open_log_file(current_log_dir() / sub, name);
  if (!opened) return nullptr;
  return install_once(cell, std::make_unique<SharedLog>(std::move(*opened)));
}

}  // namespace

LogFile::LogFile(LogFile&& o) noexcept : path(std::move(o.path)), fd(std::exchange(o.fd, -1)), size(o.size), writes(o.writes) {}

LogFile& LogFile::operator=(LogFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    path = std::move(o.path);
    fd = std::exchange(o.fd, -1);
    size = o.size;
    writes = o.writes;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd >= 0) ::close(fd);
}

fs::path resolve_log_dir() {
  auto& env = platform::env();
  std::optional<std::string> value = env.var("CHRONIK_DIR");
  if (!value) value = env.var("QUELL_LOG_DIR");
  if (value && !value->empty()) return fs::path(*value);
  if (auto appdata = env.var("APPDATA")) return fs::path(*appdata) / "Danvelo" / "logs";
  if (auto profile = env.var("USERPROFILE")) return fs::path(*profile) / "AppData" / "Roaming" / "Danvelo" / "logs";
  return fs::path("logs");
}

fs::path current_log_dir() {
  if (fs::path* dir = g_log_dir.load()) return *dir;
  return resolve_log_dir();
}

void init_logging() {
  base::set_thread_failure_handler([](std::string_view thread_name, std::string_view what) {
    log_line("app", fmt::format("thread={} ended by an exception error={}", thread_name, what));
  });
  fs::path dir = resolve_log_dir();
  install_once(g_log_dir, std::make_unique<fs::path>(dir));
  if (!g_app_log.load()) {
    auto opened = open_log_file(dir / "app", "app.log");
    if (opened) {
      auto candidate = std::make_unique<SharedLog>(std::move(*opened));
      SharedLog* mine = candidate.get();
      fs::path path = (*mine->lock_ignoring_poison()).path;
      if (install_once(g_app_log, std::move(candidate)) == mine) {
        std::error_code ec;
        fs::path shown = fs::absolute(path, ec);
        if (ec) shown = path;
        log_line("app", fmt::format("event=started version={} platform={} arch=x86_64 pid={} log_path={}", kAppVersion,
                                    platform::kPlatformName, platform::process().pid(), shown.string()));
      }
    }
  }
  if (!g_renderer_log.load()) {
    auto opened = open_log_file(dir / "renderer", "renderer.log");
    if (opened) install_once(g_renderer_log, std::make_unique<SharedLog>(std::move(*opened)));
  }
}

base::Status create_private_log_dir(const fs::path& dir) {
  std::error_code ec;
  // Every folder this creates is 0700; the folder itself is made 0700 even when it exists.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return base::fail(base::errno_text(errno));
  }
  if (::chmod(dir.c_str(), 0700) != 0) return base::fail(base::errno_text(errno));
  return base::ok();
}

base::Result<LogFile> open_log_file(const fs::path& dir, std::string_view name) {
  if (auto made = create_private_log_dir(dir); !made) return base::fail(made.error());
  LogFile log;
  log.path = dir / std::string(name);
  log.fd = open_append(log.path);
  if (log.fd < 0) return base::fail(base::errno_text(errno));
  log.size = file_length(log.fd).value_or(0);
  log.writes = 0;
  prune_log_files(dir, stem_of(name));
  return log;
}

void prune_log_files(const fs::path& dir, std::string_view stem) {
  auto entries = platform::list_dir(dir);
  if (!entries) return;
  std::string exact = fmt::format("{}.log", stem);
  std::string prefix = fmt::format("{}.", stem);
  std::vector<platform::DirEntry> candidates;
  for (auto& e : *entries) {
    if (!e.regular || !base::is_valid_utf8(e.name)) continue;
    bool match = e.name == exact || (e.name.starts_with(prefix) && e.name.ends_with(".log"));
    if (match) candidates.push_back(e);
  }
  if (candidates.size() <= kKeptLogFiles) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  std::error_code ec;
  for (size_t i = kKeptLogFiles; i < candidates.size(); ++i) fs::remove(candidates[i].path, ec);
}

base::Status write_log_bytes(LogFile& log, std::string_view bytes) {
  log.writes += 1;
  if (log.writes % 20 == 0 || log.size > kRotateThreshold) {
    if (auto len = file_length(log.fd)) log.size = *len;
    if (log.size > kRotateThreshold) rotate(log);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(log.fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::errno_text(errno));
    done += static_cast<size_t>(n);
  }
  log.size += bytes.size();
  return {};
}

SharedLog* app_log_file() { return open_shared(g_app_log, "app", "app.log"); }
SharedLog* renderer_log_file() { return open_shared(g_renderer_log, "renderer", "renderer.log"); }

void log_line(std::string_view target, std::string message) { write_app_line(target, message); }
void log_text(std::string_view target, std::string_view message) { write_app_line(target, message); }

void log_perf(std::string_view message) {
  auto& process = platform::process();
  if (process.has_stdout()) process.write_stdout(fmt::format("{}\n", message));
  write_app_line("perf", message);
}

std::string flatten_log_message(std::string_view message) {
  std::string out(message);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

namespace {
// Replaces every non-empty value after `marker` up to a character for which `stops` holds.
template <class Stop>
void mask_after(std::string& text, std::string_view marker, std::string_view mask, Stop stops) {
  size_t from = 0;
  while (true) {
    size_t at = text.find(marker, from);
    if (at == std::string::npos) return;
    size_t start = at + marker.size();
    size_t end = start;
    while (end < text.size()) {
      size_t p = end;
      char32_t cp = base::decode_utf8_at(text, p);
      if (stops(cp)) break;
      end = p;
    }
    if (end > start) {
      text.replace(start, end - start, mask);
      from = start + mask.size();
    } else {
      from = start;
    }
  }
}
}  // namespace

std::string redact_secrets(std::string_view message) {
  std::string text(message);
  mask_after(text, "Bearer ", "[auth]", [](char32_t c) { return base::is_unicode_whitespace(c) || c == '"' || c == '\''; });
  for (std::string_view marker : {"token=", "access_token=", "secret=", "apiKey="})
    mask_after(text, marker, "[token]", [](char32_t c) { return base::is_unicode_whitespace(c) || c == '"' || c == '&'; });
  return text;
}

std::string format_log_timestamp(std::chrono::system_clock::time_point when) {
  auto since = when.time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
  if (ms < 0) {
    ms += 1000;
    secs -= std::chrono::seconds(1);
  }
  time_t t = static_cast<time_t>(secs.count());
  struct tm tm{};
  if (!localtime_r(&t, &tm) && !gmtime_r(&t, &tm)) return fmt::format("{}", secs.count());
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                     tm.tm_sec, ms);
}

std::string format_log_timestamp() { return format_log_timestamp(std::chrono::system_clock::now()); }

void reset_logging_for_test() {
  // A test's runtime threads may still be writing: what is forgotten is kept, never freed, so a
  // late line lands in the old file rather than in freed memory.
  static std::mutex mu;
  static auto* dirs = new std::vector<std::unique_ptr<fs::path>>;
  static auto* logs = new std::vector<std::unique_ptr<SharedLog>>;
  std::lock_guard lock(mu);
  dirs->emplace_back(g_log_dir.exchange(nullptr));
  logs->emplace_back(g_app_log.exchange(nullptr));
  logs->emplace_back(g_renderer_log.exchange(nullptr));
}

}  // namespace danvelo::diagnostics
