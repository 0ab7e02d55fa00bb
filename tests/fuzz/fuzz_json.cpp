// Strict JSON reading and the front end's log record reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "diagnostics/renderer_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = danvelo::base::json::parse_strict(text);
  if (!v) return 0;
  (void)danvelo::base::json::dump_compact(*v);
  (void)danvelo::base::json::as_u128(*v);
  if (auto p = danvelo::diagnostics::read_chronik_payload(*v)) (void)danvelo::diagnostics::format_renderer_line(*p, "t");
  return 0;
}
