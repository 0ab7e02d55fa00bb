#pragma once
// The command table: one row per command with its parts (arguments, ambient arguments and
// services, in the order they are taken) and its body. Each area registers its own rows with
// a `register_<area>_commands(Catalogue&)` function in its own file.
//
//   catalogue.add(sync_command("set_clipboard_sync", body, arg::Bool{"enabled"}));
//   catalogue.add(async_command("disconnect_transport", body, arg::Text{"sessionId"},
//                               arg::Service<TransportService>{"transport"}));
//
// A synchronous body runs on the caller's thread; an asynchronous one in a task on the
// runtime, where it may return an asio::awaitable. A body returns nothing (answer null), a
// value, a base::Status, or a base::Result<T>; values become JSON through `answer_value`.
#include <asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "base/result.h"
#include "commands/answer.h"
#include "commands/arguments.h"

namespace danvelo::commands {

using SyncRunner = std::function<Answer(const CallContext&)>;
using AsyncRunner = std::function<asio::awaitable<Answer>(const CallContext&)>;

struct CommandRow {
  std::string name;
  bool async = false;
  SyncRunner run;         // synchronous rows
  AsyncRunner run_async;  // asynchronous rows
};

class Catalogue {
 public:
  // Adds a row; a second row of the same name is refused and recorded as a problem.
  void add(CommandRow row);
  // Exact match: same length, same bytes.
  const CommandRow* find(std::string_view name) const;
  std::vector<std::string> names() const;
  size_t size() const { return rows_.size(); }
  // Rows that could not be added (a repeated or empty name); empty for a sound table.
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  std::map<std::string, CommandRow, std::less<>> rows_;
  std::vector<std::string> problems_;
};

// The text of a body that escaped by exception (never expected; keeps one answer per call).
std::string internal_failure_text(std::string_view command, std::string_view what);

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<base::Result<T>> : std::true_type {};
template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};
template <class T>
struct awaited;
template <class T, class E>
struct awaited<asio::awaitable<T, E>> {
  using type = T;
};

}  // namespace detail

// A body's value as JSON: JSON as it is, text, booleans and numbers as themselves, none as
// null, lists as arrays, records through their owner's `to_json`.
template <class T>
base::json::Value answer_value(const T& v) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, base::json::Value>) {
    return v;
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, bool> || std::is_arithmetic_v<U>) {
    return base::json::Value(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, std::string_view>) {
    return base::json::Value(std::string(v));
  } else if constexpr (detail::is_optional<U>::value) {
    return v ? answer_value(*v) : base::json::Value(nullptr);
  } else if constexpr (detail::is_vector<U>::value) {
    base::json::Value out = base::json::Value::array();
    for (const auto& item : v) out.push_back(answer_value(item));
    return out;
  } else {
    return to_json(v);
  }
}

template <class R>
Answer make_answer(R&& r) {
  using U = std::decay_t<R>;
  if constexpr (std::is_same_v<U, base::Status>) {
    if (!r) return Answer::failure(r.error());
    return Answer::success(nullptr);
  } else if constexpr (detail::is_result<U>::value) {
    if (!r) return Answer::failure(r.error());
    return Answer::success(answer_value(*r));
  } else {
    return Answer::success(answer_value(r));
  }
}

namespace detail {

// Takes every part in order into `slots`; the first failure ends the reading.
template <class Slots, class Parts, size_t... I>
std::optional<std::string> take_parts(const CallContext& ctx, Slots& slots, const Parts& parts, std::index_sequence<I...>) {
  std::optional<std::string> error;
  [[maybe_unused]] auto take = [&](auto& slot, const auto& part) {
    auto value = fetch(part, ctx);
    if (!value) {
      error = std::move(value.error());
      return false;
    }
    slot.emplace(std::move(*value));
    return true;
  };
  [[maybe_unused]] bool all = (true && ... && take(std::get<I>(slots), std::get<I>(parts)));
  return error;
}

template <class... Parts>
using Slots = std::tuple<std::optional<typename Parts::type>...>;

}  // namespace detail

template <class Body, class... Parts>
CommandRow sync_command(std::string name, Body body, Parts... parts) {
  CommandRow row;
  row.name = name;
  row.run = [name, body = std::move(body), parts = std::make_tuple(parts...)](const CallContext& ctx) -> Answer {
    detail::Slots<Parts...> slots;
    if (auto error = detail::take_parts(ctx, slots, parts, std::index_sequence_for<Parts...>{})) return Answer::failure(*error);
    try {
      return std::apply(
          [&](auto&... slot) -> Answer {
            using R = decltype(body(std::move(*slot)...));
            if constexpr (std::is_void_v<R>) {
              body(std::move(*slot)...);
              return Answer::success(nullptr);
            } else {
              return make_answer(body(std::move(*slot)...));
            }
          },
          slots);
    } catch (const std::exception& e) {
      return Answer::failure(internal_failure_text(name, e.what()));
    }
  };
  return row;
}

template <class Body, class... Parts>
CommandRow async_command(std::string name, Body body, Parts... parts) {
  CommandRow row;
  row.name = name;
  row.async = true;
  row.run_async = [name, body = std::move(body), parts = std::make_tuple(parts...)](const CallContext& ctx) -> asio::awaitable<Answer> {
    detail::Slots<Parts...> slots;
    if (auto error = detail::take_parts(ctx, slots, parts, std::index_sequence_for<Parts...>{})) co_return Answer::failure(*error);
    std::optional<Answer> answer;
    std::string failure;
    try {
      using R = decltype(std::apply([&](auto&... slot) { return body(std::move(*slot)...); }, slots));
      if constexpr (detail::is_awaitable<R>::value) {
        using V = typename detail::awaited<R>::type;
        if constexpr (std::is_void_v<V>) {
          co_await std::apply([&](auto&... slot) { return body(std::move(*slot)...); }, slots);
          answer = Answer::success(nullptr);
        } else {
          answer = make_answer(co_await std::apply([&](auto&... slot) { return body(std::move(*slot)...); }, slots));
        }
      } else if constexpr (std::is_void_v<R>) {
        std::apply([&](auto&... slot) { body(std::move(*slot)...); }, slots);
        answer = Answer::success(nullptr);
      } else {
        answer = make_answer(std::apply([&](auto&... slot) { return body(std::move(*slot)...); }, slots));
      }
    } catch (const std::exception& e) {
      failure = internal_failure_text(name, e.what());
    }
    if (!answer) co_return Answer::failure(failure);
    co_return std::move(*answer);
  };
  return row;
}

}  // namespace danvelo::commands
