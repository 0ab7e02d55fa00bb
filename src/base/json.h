#pragma once
// Strict JSON reading and ordered writing.
//
// Reading refuses repeated keys and keeps integers exact: integers beyond 64 bits are kept as
// their digits (read back with as_u128), never turned into floating point. Error texts follow
// the established serialisation wording ("missing field `x`", "invalid type: string \"a\",
// expected u16", "invalid value: integer `-1`, expected u32").
#include <nlohmann/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace danvelo::base::json {

__extension__ typedef unsigned __int128 uint128;

using Value = nlohmann::ordered_json;

// Parses a whole JSON text. Syntax errors name the line and column.
Result<Value> parse_strict(std::string_view text);

// How a value is named in "invalid type" errors: `string "a"`, "integer `5`",
// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Value& v);

std::string invalid_type(const Value& v, std::string_view expected);
std::string invalid_value(const Value& v, std::string_view expected);
std::string missing_field(std::string_view name);
std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected);
std::string unknown_variant(std::string_view got, std::span<const std::string_view> expected);

// Scalar readers; `expected` is the type name used in the error ("u16", "a string", ...).
Result<bool> as_bool(const Value& v);
Result<std::string> as_string(const Value& v);
Result<double> as_f64(const Value& v);
Result<uint64_t> as_u64(const Value& v, std::string_view expected = "u64");
Result<int64_t> as_i64(const Value& v, std::string_view expected = "i64");
Result<uint128> as_u128(const Value& v);

template <class T>
Result<T> as_uint(const Value& v, std::string_view name) {
  auto r = as_u64(v, name);
  if (!r) return std::unexpected(r.error());
  if (*r > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(invalid_value(v, name));
  return static_cast<T>(*r);
}

template <class T>
Result<T> as_int(const Value& v, std::string_view name) {
  auto r = as_i64(v, name);
  if (!r) return std::unexpected(r.error());
  if (*r > static_cast<int64_t>(std::numeric_limits<T>::max()) || *r < static_cast<int64_t>(std::numeric_limits<T>::min()))
    return fail(invalid_value(v, name));
  return static_cast<T>(*r);
}

inline Result<uint8_t> as_u8(const Value& v) { return as_uint<uint8_t>(v, "u8"); }
inline Result<uint16_t> as_u16(const Value& v) { return as_uint<uint16_t>(v, "u16"); }
inline Result<uint32_t> as_u32(const Value& v) { return as_uint<uint32_t>(v, "u32"); }
inline Result<int32_t> as_i32(const Value& v) { return as_int<int32_t>(v, "i32"); }

// Reads a record given as an object (keys by name, unknown keys ignored) or as an array of
// all its fields in order (none may be left out).
class StructReader {
 public:
  // `name` is the record's type name as errors show it ("struct ChronikPayload").
  static Result<StructReader> open(const Value& v, std::string_view name, std::span<const std::string_view> fields);

  // The field's value; nullptr when it is missing from an object.
  const Value* get(size_t index) const;

  // A required field: missing gives "missing field `x`".
  template <class F>
  auto required(size_t index, F&& read) const -> decltype(read(std::declval<const Value&>())) {
    const Value* v = get(index);
    if (!v) return fail(missing_field(fields_[index]));
    return read(*v);
  }

  // An optional field: missing or null gives nullopt.
  template <class F>
  auto optional(size_t index, F&& read) const
      -> Result<std::optional<typename decltype(read(std::declval<const Value&>()))::value_type>> {
    const Value* v = get(index);
    if (!v || v->is_null()) return std::nullopt;
    auto r = read(*v);
    if (!r) return std::unexpected(r.error());
    return std::optional(std::move(*r));
  }

 private:
  const Value* value_ = nullptr;
  std::vector<std::string_view> fields_;  // copied: callers may pass a temporary list
};

// Writing. Compact: no blanks. Pretty: two-space indent, ": ". Non-ASCII written as UTF-8,
// invalid UTF-8 replaced, no final newline.
std::string dump_compact(const Value& v);
std::string dump_pretty(const Value& v);

Value from_u128(uint128 value);

}  // namespace danvelo::base::json
