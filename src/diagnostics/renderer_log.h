#pragma once
// The front end's log record and the bodies of the four log commands.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace danvelo::diagnostics {

struct ChronikPayload {
  std::string level;
  std::string module;
  std::optional<std::string> method;
  std::string message;
  std::optional<base::json::Value> data;
  std::optional<base::json::Value> error;
  std::optional<std::string> user_id;
  std::optional<std::string> tenant_id;
  std::optional<uint32_t> window_id;
  std::optional<uint64_t> created_at;
};

// Reads the payload from an object or a ten-element array.
base::Result<ChronikPayload> read_chronik_payload(const base::json::Value& v);

// One renderer.log line for the payload, with the given timestamp text.
std::string format_renderer_line(const ChronikPayload& p, std::string_view timestamp);

void chronik_write(const ChronikPayload& payload);
std::string chronik_get_log_dir();
base::Status chronik_open_log_dir();
base::Result<std::string> chronik_read_recent_logs();

inline constexpr size_t kRecentLogTail = 0x40000;

}  // namespace danvelo::diagnostics
