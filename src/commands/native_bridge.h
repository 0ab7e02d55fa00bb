#pragma once
// Messages the page posts to the desktop shell's native bridge (the page's side is
// ui/src/bridge.ts), one JSON text per call:
//   {"id": <integer>, "cmd": "<command name>", "args": <JSON value>}
// The shell answers through window.__danveloBridge.settle(id, ok, "<JSON text>") and delivers
// events through window.__danveloBridge.event("<name>", "<JSON text>").
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "commands/answer.h"

namespace danvelo::commands {

inline constexpr size_t kMaxBridgeMessage = 16u << 20;
inline constexpr uint64_t kMaxBridgeId = (uint64_t{1} << 53) - 1;  // exact in a JS number

struct BridgeRequest {
  uint64_t id = 0;
  Call call;
};

// The call of one message; an error names what is malformed.
base::Result<BridgeRequest> parse_bridge_message(std::string_view text);

}  // namespace danvelo::commands
