#include "base/json.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace danvelo::base::json {
namespace {

constexpr std::uint64_t kBigIntSubtype = 0x7B;  // marks a binary value that holds integer digits

Value big_integer(std::string_view digits) {
  return Value::binary(std::vector<std::uint8_t>(digits.begin(), digits.end()), kBigIntSubtype);
}

bool is_big_integer(const Value& v) {
  return v.is_binary() && v.get_binary().has_subtype() && v.get_binary().subtype() == kBigIntSubtype;
}

std::string big_integer_digits(const Value& v) {
  const auto& b = v.get_binary();
  return std::string(b.begin(), b.end());
}

bool is_integer_text(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Builds the value tree; refuses repeated keys.
class StrictSax {
 public:
  explicit StrictSax(Value& root) : root_(root) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t n) { return put(Value(n)); }
  bool number_unsigned(Value::number_unsigned_t n) { return put(Value(n)); }
  bool number_float(Value::number_float_t f, const std::string& text) {
    if (is_integer_text(text)) return put(big_integer(text));
    if (!std::isfinite(f)) {
      error_ = "number out of range";
      return false;
    }
    return put(Value(f));
  }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!put(Value::object())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool key(std::string& k) {
    Value* obj = stack_.back();
    if (obj->contains(k)) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (!put(Value::array())) return false;
    stack_.push_back(last_);
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception& ex) {
    if (error_.empty()) {
      error_ = ex.what();
      error_pos_ = pos;
      error_id_ = ex.id;
    }
    syntax_ = true;
    return false;
  }
  size_t error_pos() const { return error_pos_; }
  int error_id() const { return error_id_; }

  const std::string& error() const { return error_; }
  bool syntax() const { return syntax_; }

 private:
  bool put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      last_ = &root_;
    } else if (stack_.back()->is_array()) {
      stack_.back()->push_back(std::move(v));
      last_ = &stack_.back()->back();
    } else {
      last_ = &((*stack_.back())[key_] = std::move(v));
    }
    if (stack_.size() > 256) {
      error_ = "recursion limit exceeded";
      return false;
    }
    return true;
  }

  Value& root_;
  std::vector<Value*> stack_;
  Value* last_ = nullptr;
  std::string key_;
  std::string error_;
  size_t error_pos_ = 0;
  int error_id_ = 0;
  bool syntax_ = false;
};

// Line and column (1-based line, column of the last byte read) of byte offset `pos`.
std::string position(std::string_view text, size_t pos) {
  size_t line = 1, col = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 0;
    } else {
      ++col;
    }
  }
  return fmt::format("at line {} column {}", line, col);
}

// Classifies a failure reported by the parser at byte offset `offset`.
std::string syntax_error(std::string_view text, size_t offset, int id, const std::string& what) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return "EOF while parsing a value " + position(text, i);
  if (id == 406) return "number out of range " + position(text, std::min(offset, text.size()));
  if (offset > text.size() || what.find("unexpected end of input") != std::string::npos)
    return "EOF while parsing a value " + position(text, text.size());
  if (what.find("expected end of input") != std::string::npos) return "trailing characters " + position(text, offset);
  if (what.find("object key") != std::string::npos) return "key must be a string " + position(text, offset);
  return "expected value " + position(text, offset);
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  Value root;
  StrictSax sax(root);
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true, false);
  if (ok) return root;
  if (sax.syntax()) return fail(syntax_error(text, sax.error_pos(), sax.error_id(), sax.error()));
  return fail(sax.error());
}

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>() ? "true" : "false");
    case Value::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Value::value_t::number_float: {
      double d = v.get<double>();
      std::string s = fmt::format("{}", d);
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Value::value_t::string: return fmt::format("string {}", v.dump());
    case Value::value_t::object: return "map";
    case Value::value_t::array: return "sequence";
    case Value::value_t::binary:
      if (is_big_integer(v)) return fmt::format("integer `{}`", big_integer_digits(v));
      return "bytes";
    default: return "value";
  }
}

std::string invalid_type(const Value& v, std::string_view expected) { return fmt::format("invalid type: {}, expected {}", describe(v), expected); }
std::string invalid_value(const Value& v, std::string_view expected) { return fmt::format("invalid value: {}, expected {}", describe(v), expected); }
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string unknown_variant(std::string_view got, std::initializer_list<std::string_view> expected) {
  return unknown_variant(got, std::span<const std::string_view>(expected.begin(), expected.size()));
}

std::string unknown_variant(std::string_view got, std::span<const std::string_view> names) {
  if (names.empty()) return fmt::format("unknown variant `{}`, there are no variants", got);
  std::string list;
  if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (size_t i = 0; i < names.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", names[i]);
  }
  return fmt::format("unknown variant `{}`, expected {}", got, list);
}

Result<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::string> as_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<double> as_f64(const Value& v) {
  if (v.is_number()) return v.get<double>();
  if (is_big_integer(v)) {
    std::string digits = big_integer_digits(v);
    double d = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(d)) return fail(invalid_value(v, "f64"));
    return d;
  }
  return fail(invalid_type(v, "f64"));
}

Result<uint64_t> as_u64(const Value& v, std::string_view expected) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    if (n < 0) return fail(invalid_value(v, expected));
    return static_cast<uint64_t>(n);
  }
  if (is_big_integer(v)) return fail(invalid_value(v, expected));
  return fail(invalid_type(v, expected));
}

Result<int64_t> as_i64(const Value& v, std::string_view expected) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return fail(invalid_value(v, expected));
    return static_cast<int64_t>(n);
  }
  if (is_big_integer(v)) return fail(invalid_value(v, expected));
  return fail(invalid_type(v, expected));
}

Result<uint128> as_u128(const Value& v) {
  if (v.is_number_unsigned()) return static_cast<uint128>(v.get<uint64_t>());
  if (v.is_number_integer()) {
    if (v.get<int64_t>() < 0) return fail(invalid_value(v, "u128"));
    return static_cast<uint128>(v.get<int64_t>());
  }
  if (is_big_integer(v)) {
    std::string d = big_integer_digits(v);
    if (!d.empty() && d[0] == '-') return fail(invalid_value(v, "u128"));
    uint128 n = 0;
    const uint128 max = ~static_cast<uint128>(0);
    for (char c : d) {
      unsigned digit = static_cast<unsigned>(c - '0');
      if (n > (max - digit) / 10) return fail(invalid_value(v, "u128"));
      n = n * 10 + digit;
    }
    return n;
  }
  return fail(invalid_type(v, "u128"));
}

Value from_u128(uint128 value) {
  if (value <= std::numeric_limits<uint64_t>::max()) return Value(static_cast<uint64_t>(value));
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return big_integer(digits);
}

Result<StructReader> StructReader::open(const Value& v, std::string_view name, std::span<const std::string_view> fields) {
  StructReader r;
  r.value_ = &v;
  r.fields_.assign(fields.begin(), fields.end());
  if (v.is_object()) return r;
  if (v.is_array()) {
    if (v.size() < fields.size())
      return fail(fmt::format("invalid length {}, expected {} with {} element{}", v.size(), name, fields.size(), fields.size() == 1 ? "" : "s"));
    if (v.size() > fields.size()) return fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return r;
  }
  return fail(invalid_type(v, name));
}

const Value* StructReader::get(size_t index) const {
  if (value_->is_array()) return &(*value_)[index];
  auto it = value_->find(fields_[index]);
  return it == value_->end() ? nullptr : &*it;
}

namespace {
// Writes big integers (kept as digits) as plain numbers.
std::string dump_with(const Value& v, int indent) {
  if (!v.is_structured() && !is_big_integer(v)) return v.dump(indent, ' ', false, Value::error_handler_t::replace);
  bool has_big = false;
  std::function<void(const Value&)> scan = [&](const Value& x) {
    if (is_big_integer(x)) has_big = true;
    else if (x.is_structured())
      for (const auto& c : x) scan(c);
  };
  scan(v);
  if (!has_big) return v.dump(indent, ' ', false, Value::error_handler_t::replace);
  // Rare: replace each big integer with a unique string placeholder, then splice the digits in.
  std::vector<std::string> digits;
  std::function<Value(const Value&)> conv = [&](const Value& x) -> Value {
    if (is_big_integer(x)) {
      digits.push_back(big_integer_digits(x));
      return Value(fmt::format("\x01{}\x01", digits.size() - 1));
    }
    if (x.is_object()) {
      Value o = Value::object();
      for (auto it = x.begin(); it != x.end(); ++it) o[it.key()] = conv(it.value());
      return o;
    }
    if (x.is_array()) {
      Value a = Value::array();
      for (const auto& c : x) a.push_back(conv(c));
      return a;
    }
    return x;
  };
  std::string s = conv(v).dump(indent, ' ', false, Value::error_handler_t::replace);
  for (size_t i = 0; i < digits.size(); ++i) {
    std::string ph = fmt::format("\"\\u0001{}\\u0001\"", i);
    auto pos = s.find(ph);
    if (pos != std::string::npos) s.replace(pos, ph.size(), digits[i]);
  }
  return s;
}
}  // namespace

std::string dump_compact(const Value& v) { return dump_with(v, -1); }
std::string dump_pretty(const Value& v) { return dump_with(v, 2); }

}  // namespace danvelo::base::json
