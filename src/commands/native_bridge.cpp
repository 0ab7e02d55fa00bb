#include "commands/native_bridge.h"

#include <fmt/format.h>

#include "commands/arguments.h"

namespace danvelo::commands {
namespace json = base::json;

base::Result<BridgeRequest> parse_bridge_message(std::string_view text) {
  if (text.size() > kMaxBridgeMessage) return base::fail(fmt::format("bridge message too large ({} bytes)", text.size()));
  auto parsed = json::parse_strict(text);
  if (!parsed) return base::fail("bridge message is not JSON: " + parsed.error());
  if (!parsed->is_object()) return base::fail("bridge message is not an object");
  const json::Value* id = find_member(*parsed, "id");
  if (!id) return base::fail("bridge message has no id");
  auto id_value = json::as_u64(*id, "u53");
  if (!id_value || *id_value > kMaxBridgeId) return base::fail("bridge message id is not an integer from 0 to 2^53-1");
  const json::Value* cmd = find_member(*parsed, "cmd");
  if (!cmd || !cmd->is_string()) return base::fail("bridge message has no command name");
  BridgeRequest request;
  request.id = *id_value;
  request.call.name = cmd->get<std::string>();
  const json::Value* args = find_member(*parsed, "args");
  request.call.payload = args ? *args : json::Value(nullptr);
  return request;
}

}  // namespace danvelo::commands
