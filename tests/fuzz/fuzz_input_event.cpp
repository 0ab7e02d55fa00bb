// Input events read from JSON, and the stream state applying whatever was read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "input/input_event_json.h"
#include "input/input_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace danvelo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = base::json::parse_strict(text);
  if (!v) return 0;
  auto ev = input::read_input_event(*v);
  if (!ev) return 0;
  input::InputStreamState state, next;
  if (input::apply_input_event(next, *ev)) (void)input::expand_input_for_injection(state, next, ev->payload);
  (void)input::pending_release_events(next);
  return 0;
}
