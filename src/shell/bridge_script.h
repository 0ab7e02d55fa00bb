#pragma once
// The native bridge as the front end's bridge module speaks it (ui/src/bridge.ts):
//   page -> shell: the message handler "danvelo" receives a JSON text
//                  {"id": <number>, "cmd": <name>, "args": <object>};
//   shell -> page: window.__danveloBridge.settle(id, ok, "<JSON of the value or error text>")
//                  window.__danveloBridge.event("<name>", "<JSON of the payload>")
// Both calls are made as functions with an argument dictionary: no payload is ever spliced
// into script text. The message's own reply resolves with the same answer, as
// {"ok":true,"value":...} or {"ok":false,"error":"..."}.
namespace danvelo::shell {

inline constexpr const char* kBridgeHandlerName = "danvelo";

inline constexpr const char* kSettleBody =
    "const b = window.__danveloBridge; if (b && typeof b.settle === 'function') b.settle(id, ok === 1, value);";
// Answers whether the page had a receiver for the event.
inline constexpr const char* kDeliverEventBody =
    "const b = window.__danveloBridge; if (!b || typeof b.event !== 'function') return false; b.event(name, payload); return true;";

}  // namespace danvelo::shell
