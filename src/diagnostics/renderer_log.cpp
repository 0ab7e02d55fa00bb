#include "diagnostics/renderer_log.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "base/unicode.h"
#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace danvelo::diagnostics {
namespace json = base::json;
namespace {

// A JSON value of any kind; null counts as absent.
base::Result<json::Value> any_value(const json::Value& v) { return v; }

void append_log(std::string& out, const std::filesystem::path& file, std::string_view header, std::string_view trailer) {
  auto content = platform::read_file(file);
  if (!content || !base::is_valid_utf8(*content)) return;
  out += header;
  out += '\n';
  if (content->size() <= kRecentLogTail) {
    out += *content;
  } else {
    out += "... [Logs truncated: showing last 256KB] ...\n";
    size_t cut = base::utf8_char_start(*content, content->size() - kRecentLogTail);
    out.append(*content, cut);
  }
  out += trailer;
}

}  // namespace

base::Result<ChronikPayload> read_chronik_payload(const json::Value& v) {
  static constexpr std::array<std::string_view, 10> fields = {"level",  "module",   "method",   "message",  "data",
                                                              "error",  "userId",   "tenantId", "windowId", "createdAt"};
  auto r = json::StructReader::open(v, "struct ChronikPayload", fields);
  if (!r) return std::unexpected(r.error());
  ChronikPayload p;
#define DV_TRY(dst, expr)                                \
  if (auto _x = (expr); !_x) return std::unexpected(_x.error()); \
  else dst = std::move(*_x)
  DV_TRY(p.level, r->required(0, json::as_string));
  DV_TRY(p.module, r->required(1, json::as_string));
  DV_TRY(p.method, r->optional(2, json::as_string));
  DV_TRY(p.message, r->required(3, json::as_string));
  DV_TRY(p.data, r->optional(4, any_value));
  DV_TRY(p.error, r->optional(5, any_value));
  DV_TRY(p.user_id, r->optional(6, json::as_string));
  DV_TRY(p.tenant_id, r->optional(7, json::as_string));
  DV_TRY(p.window_id, r->optional(8, json::as_u32));
  DV_TRY(p.created_at, r->optional(9, [](const json::Value& x) { return json::as_u64(x); }));
#undef DV_TRY
  return p;
}

std::string format_renderer_line(const ChronikPayload& p, std::string_view timestamp) {
  std::string line = fmt::format("[{}] [{}] [{}]", timestamp, base::to_upper_full(p.level), p.module);
  if (p.method) line += fmt::format(" [{}]", *p.method);
  line += ' ';
  line += redact_secrets(p.message);
  if (p.error) line += redact_secrets(" err=" + json::dump_compact(*p.error));
  else if (p.data) line += redact_secrets(" data=" + json::dump_compact(*p.data));
  line += '\n';
  return line;
}

void chronik_write(const ChronikPayload& payload) {
  SharedLog* log = renderer_log_file();
  if (!log) return;
  std::string line = format_renderer_line(payload, format_log_timestamp());
  auto guard = log->lock();
  if (!guard) return;
  (void)write_log_bytes(**guard, line);
}

std::string chronik_get_log_dir() { return base::utf8_lossy(current_log_dir().string()); }

base::Status chronik_open_log_dir() {
  auto dir = current_log_dir();
  std::error_code ec;
  if (!std::filesystem::exists(dir, ec)) {
    if (auto made = create_private_log_dir(dir); !made) return base::fail(made.error());
  }
  return platform::folders().open_in_file_manager(dir);
}

base::Result<std::string> chronik_read_recent_logs() {
  auto dir = current_log_dir();
  std::string out;
  append_log(out, dir / "app" / "app.log", "=== Application Main Process Logs (app.log) ===", "\n\n");
  append_log(out, dir / "renderer" / "renderer.log", "=== Renderer UI Logs (renderer.log) ===", "\n");
  if (base::trim_unicode_whitespace(out).empty()) return base::fail("No active log files found in directory");
  return out;
}

}  // namespace danvelo::diagnostics
