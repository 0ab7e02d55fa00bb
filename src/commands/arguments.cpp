#include "commands/arguments.h"

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace danvelo::commands {
namespace json = base::json;

std::string argument_error(std::string_view key, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

std::string missing_key_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_detail(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this command", key,
                     command);
}

std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names) {
  return json::unknown_variant(got, names);
}

const json::Value* find_member(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

namespace arg {

base::Result<std::string> Text::read(const json::Value& v) const { return json::as_string(v); }

base::Result<std::optional<std::string>> OptionalText::read(const json::Value& v) const {
  if (v.is_null()) return std::nullopt;
  auto s = json::as_string(v);
  if (!s) return std::unexpected(s.error());
  return std::optional(std::move(*s));
}

base::Result<bool> Bool::read(const json::Value& v) const { return json::as_bool(v); }
base::Result<uint32_t> U32::read(const json::Value& v) const { return json::as_u32(v); }
base::Result<int32_t> I32::read(const json::Value& v) const { return json::as_i32(v); }
base::Result<uint64_t> U64::read(const json::Value& v) const { return json::as_u64(v, "u64"); }

base::Result<std::optional<double>> OptionalNumber::read(const json::Value& v) const {
  if (v.is_null()) return std::nullopt;
  if (v.is_number()) return std::optional(v.get<double>());
  if (v.is_binary()) {
    // An integer beyond 64 bits, kept as its digits; strtod saturates instead of failing.
    std::string digits = json::dump_compact(v);
    return std::optional(std::strtod(digits.c_str(), nullptr));
  }
  return base::fail(json::invalid_type(v, "f64"));
}

base::Result<std::vector<std::string>> TextList::read(const json::Value& v) const {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto s = json::as_string(item);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace arg
}  // namespace danvelo::commands
