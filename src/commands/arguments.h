#pragma once
// What a command takes, in order: arguments read from the call's JSON object by key, ambient
// arguments of the call itself, and services looked up by kind. Each part has a `type` (what
// the body receives) and is fetched by `fetch(part, context)`, which gives the exact error text
// the front end sees.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_handle.h"
#include "base/json.h"
#include "base/result.h"
#include "commands/answer.h"
#include "commands/service_registry.h"

namespace danvelo::commands {

struct CallContext {
  const Call& call;
  app::AppHandle& app;
  const ServiceRegistry& services;
};

// "invalid args `{key}` for command `{name}`: {detail}"
std::string argument_error(std::string_view key, std::string_view command, std::string_view detail);
// "command {name} missing required key {key}"
std::string missing_key_detail(std::string_view command, std::string_view key);
// "command {name} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_detail(std::string_view command, std::string_view key);
// "state not managed for field `{key}` on command `{name}`. You must call `.manage()` before using this command"
std::string state_not_managed(std::string_view key, std::string_view command);
// "unknown variant `x`, expected `a` or `b`" for a list of names.
std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names);

namespace arg {

// Kinds read from the argument object. `optional` kinds take a missing key or null as none.
struct Text {
  std::string_view key;
  using type = std::string;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const;
};

struct OptionalText {
  std::string_view key;
  using type = std::optional<std::string>;
  static constexpr bool optional = true;
  base::Result<type> read(const base::json::Value& v) const;
};

struct Bool {
  std::string_view key;
  using type = bool;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const;
};

struct U32 {
  std::string_view key;
  using type = uint32_t;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const;
};

struct I32 {
  std::string_view key;
  using type = int32_t;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const;
};

struct U64 {
  std::string_view key;
  using type = uint64_t;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const;
};

struct OptionalNumber {
  std::string_view key;
  using type = std::optional<double>;
  static constexpr bool optional = true;
  base::Result<type> read(const base::json::Value& v) const;
};

struct TextList {
  std::string_view key;
  using type = std::vector<std::string>;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const;
};

// An enumeration read from one of its names. E needs a specialisation of EnumNames.
template <class E>
struct EnumNames;  // static constexpr std::array<std::pair<std::string_view, E>, N> names;

template <class E>
struct Enumeration {
  std::string_view key;
  using type = E;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const {
    if (!v.is_string()) return base::fail(base::json::invalid_type(v, "a string"));
    const auto& text = v.get_ref<const std::string&>();
    std::vector<std::string_view> all;
    for (const auto& [name, value] : EnumNames<E>::names) {
      if (name == text) return value;
      all.push_back(name);
    }
    return base::fail(unknown_variant_text(text, all));
  }
};

// A record in its owner's JSON form, read by the owner's reader.
template <class T>
struct Record {
  std::string_view key;
  base::Result<T> (*reader)(const base::json::Value&);
  using type = T;
  static constexpr bool optional = false;
  base::Result<type> read(const base::json::Value& v) const { return reader(v); }
};

// Ambient arguments: taken from the call, never fail.
struct AppHandle {
  using type = app::AppHandle*;
};
struct Window {
  using type = app::Window*;  // nullptr when the call came from no window
};

// A service by kind; `key` names it in the error text.
template <class T>
struct Service {
  std::string_view key;
  using type = std::shared_ptr<T>;
};

// A service by kind that a command can do without: nullptr when it is not running.
template <class T>
struct OptionalService {
  std::string_view key;
  using type = std::shared_ptr<T>;
};

}  // namespace arg

// The member of the argument object under `key`: nullptr when missing or when the arguments
// are not an object.
const base::json::Value* find_member(const base::json::Value& args, std::string_view key);

template <class K>
  requires requires(const K& k, const base::json::Value& v) { k.key; k.read(v); }
base::Result<typename K::type> fetch(const K& kind, const CallContext& ctx) {
  const auto* args = std::get_if<base::json::Value>(&ctx.call.payload);
  if (!args) return base::fail(argument_error(kind.key, ctx.call.name, bytes_payload_detail(ctx.call.name, kind.key)));
  const base::json::Value* member = find_member(*args, kind.key);
  if (!member) {
    if constexpr (K::optional) {
      return typename K::type{};
    } else {
      return base::fail(argument_error(kind.key, ctx.call.name, missing_key_detail(ctx.call.name, kind.key)));
    }
  }
  auto value = kind.read(*member);
  if (!value) return base::fail(argument_error(kind.key, ctx.call.name, value.error()));
  return value;
}

inline base::Result<app::AppHandle*> fetch(const arg::AppHandle&, const CallContext& ctx) { return &ctx.app; }
inline base::Result<app::Window*> fetch(const arg::Window&, const CallContext& ctx) { return ctx.call.window; }

template <class T>
base::Result<std::shared_ptr<T>> fetch(const arg::OptionalService<T>&, const CallContext& ctx) {
  return ctx.services.find<T>();
}

template <class T>
base::Result<std::shared_ptr<T>> fetch(const arg::Service<T>& service, const CallContext& ctx) {
  auto found = ctx.services.find<T>();
  if (!found) return base::fail(state_not_managed(service.key, ctx.call.name));
  return found;
}

}  // namespace danvelo::commands
