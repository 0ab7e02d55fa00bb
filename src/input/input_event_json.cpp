#include "input/input_event_json.h"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <span>

namespace danvelo::input {
namespace {

using base::Result;
using base::Status;
using base::json::Value;
namespace json = base::json;

constexpr std::array<std::string_view, 5> kPayloadNames = {"pointer_move", "pointer_button", "wheel", "key", "state_sync"};
constexpr std::array<std::string_view, 5> kButtonNames = {"left", "right", "middle", "back", "forward"};
constexpr std::array<std::string_view, 2> kEncodingNames = {"windows_scan", "hid"};
constexpr std::array<std::string_view, 5> kPayloadStructs = {
    "struct variant InputPayload::PointerMove", "struct variant InputPayload::PointerButton",
    "struct variant InputPayload::Wheel", "struct variant InputPayload::Key", "struct variant InputPayload::StateSync"};

std::string unknown_variant_text(std::string_view got, std::span<const std::string_view> names) {
  return base::json::unknown_variant(got, names);
}

template <size_t N>
Result<size_t> variant_index(std::string_view got, const std::array<std::string_view, N>& names) {
  for (size_t i = 0; i < N; ++i)
    if (names[i] == got) return i;
  return base::fail(unknown_variant_text(got, names));
}

using FieldReader = std::function<Status(size_t, const Value&)>;

// The fields of an object in document order (unknown keys and `skip` are passed over), then the
// first missing field in field order.
Status read_object_fields(const Value& obj, std::span<const std::string_view> fields, const FieldReader& read,
                          std::string_view skip = {}) {
  std::array<bool, 8> seen{};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (!skip.empty() && k == skip) continue;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i] != k) continue;
      seen[i] = true;
      if (auto s = read(i, it.value()); !s) return s;
      break;
    }
  }
  for (size_t i = 0; i < fields.size(); ++i)
    if (!seen[i]) return base::fail(json::missing_field(fields[i]));
  return {};
}

// Sequence form: elements [first, end) are the fields in order. Elements are read before the
// length is judged, as a streaming reader would.
Status read_seq_fields(const Value& arr, size_t first, std::string_view too_few, std::string_view too_many,
                       std::span<const std::string_view> fields, const FieldReader& read) {
  size_t count = arr.size() - first;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i >= count) return base::fail(fmt::format("invalid length {}, expected {}", i, too_few));
    if (auto s = read(i, arr[first + i]); !s) return s;
  }
  if (count > fields.size()) return base::fail(fmt::format("invalid length {}, expected {}", count, too_many));
  return {};
}

Result<bool> read_bool(const Value& v) { return json::as_bool(v); }

Result<LockState> lock_state(const Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"caps_lock", "num_lock", "scroll_lock"};
  LockState out;
  FieldReader f = [&](size_t i, const Value& x) -> Status {
    auto b = read_bool(x);
    if (!b) return std::unexpected(b.error());
    (i == 0 ? out.caps_lock : i == 1 ? out.num_lock : out.scroll_lock) = *b;
    return {};
  };
  Status s;
  if (v.is_object()) s = read_object_fields(v, kFields, f);
  else if (v.is_array()) s = read_seq_fields(v, 0, "struct LockState with 3 elements", "fewer elements in array", kFields, f);
  else return base::fail(json::invalid_type(v, "struct LockState"));
  if (!s) return std::unexpected(s.error());
  return out;
}

// A unit variant name given as a string or as {"name": null}.
template <size_t N>
Result<size_t> unit_variant(const Value& v, const std::array<std::string_view, N>& names) {
  if (v.is_string()) return variant_index(v.get_ref<const std::string&>(), names);
  if (v.is_object()) {
    if (v.size() != 1) return base::fail(json::invalid_value(v, "map with a single key"));
    auto it = v.begin();
    auto idx = variant_index(it.key(), names);
    if (!idx) return idx;
    if (!it.value().is_null()) return base::fail(json::invalid_type(it.value(), "unit variant"));
    return idx;
  }
  return base::fail(json::invalid_type(v, "string or map"));
}

Result<MouseButton> mouse_button(const Value& v) {
  auto idx = unit_variant(v, kButtonNames);
  if (!idx) return std::unexpected(idx.error());
  return static_cast<MouseButton>(*idx);
}

Status key_fields(size_t encoding, KeyboardKey& out, size_t i, const Value& x) {
  if (encoding == 0) {
    auto& k = std::get<WindowsScanKey>(out);
    if (i == 0) {
      auto n = json::as_u16(x);
      if (!n) return std::unexpected(n.error());
      k.scan_code = *n;
    } else {
      auto b = read_bool(x);
      if (!b) return std::unexpected(b.error());
      k.extended = *b;
    }
    return {};
  }
  auto& k = std::get<HidKey>(out);
  auto n = json::as_u16(x);
  if (!n) return std::unexpected(n.error());
  (i == 0 ? k.usage_page : k.usage) = *n;
  return {};
}

Result<KeyboardKey> keyboard_key(const Value& v) {
  static constexpr std::array<std::string_view, 2> kScanFields = {"scan_code", "extended"};
  static constexpr std::array<std::string_view, 2> kHidFields = {"usage_page", "usage"};
  const Value* tag = nullptr;
  if (v.is_object()) {
    auto it = v.find("encoding");
    if (it == v.end()) return base::fail(json::missing_field("encoding"));
    tag = &*it;
  } else if (v.is_array()) {
    if (v.empty()) return base::fail("invalid length 0, expected internally tagged enum KeyboardKey");
    tag = &v[0];
  } else {
    return base::fail(json::invalid_type(v, "internally tagged enum KeyboardKey"));
  }
  if (!tag->is_string()) return base::fail(json::invalid_type(*tag, "variant identifier"));
  auto enc = variant_index(tag->get_ref<const std::string&>(), kEncodingNames);
  if (!enc) return std::unexpected(enc.error());
  KeyboardKey out = *enc == 0 ? KeyboardKey(WindowsScanKey{}) : KeyboardKey(HidKey{});
  std::span<const std::string_view> fields = *enc == 0 ? std::span<const std::string_view>(kScanFields) : kHidFields;
  FieldReader f = [&](size_t i, const Value& x) { return key_fields(*enc, out, i, x); };
  Status s;
  if (v.is_object()) {
    s = read_object_fields(v, fields, f, "encoding");
  } else {
    std::string_view too_few = *enc == 0 ? "struct variant KeyboardKey::WindowsScan with 2 elements"
                                         : "struct variant KeyboardKey::Hid with 2 elements";
    s = read_seq_fields(v, 1, too_few, "2 elements in sequence", fields, f);
  }
  if (!s) return std::unexpected(s.error());
  return out;
}

Result<std::vector<KeyboardKey>> key_list(const Value& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<KeyboardKey> out;
  out.reserve(v.size());
  for (const auto& x : v) {
    auto k = keyboard_key(x);
    if (!k) return std::unexpected(k.error());
    out.push_back(*k);
  }
  return out;
}

Result<std::vector<MouseButton>> button_list(const Value& v) {
  if (!v.is_array()) return base::fail(json::invalid_type(v, "a sequence"));
  std::vector<MouseButton> out;
  out.reserve(v.size());
  for (const auto& x : v) {
    auto b = mouse_button(x);
    if (!b) return std::unexpected(b.error());
    out.push_back(*b);
  }
  return out;
}

template <class T>
Status store_int(const Result<T>& r, T& into) {
  if (!r) return std::unexpected(r.error());
  into = *r;
  return {};
}

Result<InputPayload> payload_data(size_t variant, const Value& data) {
  if (!data.is_object()) return base::fail(json::invalid_type(data, kPayloadStructs[variant]));
  switch (variant) {
    case 0: {
      static constexpr std::array<std::string_view, 2> kFields = {"dx", "dy"};
      PointerMove m;
      auto s = read_object_fields(data, kFields, [&](size_t i, const Value& x) {
        return store_int(json::as_i32(x), i == 0 ? m.dx : m.dy);
      });
      if (!s) return std::unexpected(s.error());
      return m;
    }
    case 1: {
      static constexpr std::array<std::string_view, 2> kFields = {"button", "pressed"};
      PointerButton b;
      auto s = read_object_fields(data, kFields, [&](size_t i, const Value& x) -> Status {
        if (i == 0) {
          auto r = mouse_button(x);
          if (!r) return std::unexpected(r.error());
          b.button = *r;
          return {};
        }
        return store_int(read_bool(x), b.pressed);
      });
      if (!s) return std::unexpected(s.error());
      return b;
    }
    case 2: {
      static constexpr std::array<std::string_view, 2> kFields = {"horizontal", "vertical"};
      Wheel w;
      auto s = read_object_fields(data, kFields, [&](size_t i, const Value& x) {
        return store_int(json::as_int<int16_t>(x, "i16"), i == 0 ? w.horizontal : w.vertical);
      });
      if (!s) return std::unexpected(s.error());
      return w;
    }
    case 3: {
      static constexpr std::array<std::string_view, 2> kFields = {"key", "pressed"};
      Key k;
      auto s = read_object_fields(data, kFields, [&](size_t i, const Value& x) -> Status {
        if (i == 0) {
          auto r = keyboard_key(x);
          if (!r) return std::unexpected(r.error());
          k.key = *r;
          return {};
        }
        return store_int(read_bool(x), k.pressed);
      });
      if (!s) return std::unexpected(s.error());
      return k;
    }
    default: {
      StateSync sync;
      bool have_keys = false, have_buttons = false;
      for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string& key = it.key();
        if (key == "pressed_keys") {
          auto r = key_list(it.value());
          if (!r) return std::unexpected(r.error());
          sync.pressed_keys = std::move(*r);
          have_keys = true;
        } else if (key == "pressed_buttons") {
          auto r = button_list(it.value());
          if (!r) return std::unexpected(r.error());
          sync.pressed_buttons = std::move(*r);
          have_buttons = true;
        } else if (key == "locks") {
          if (it.value().is_null()) continue;
          auto r = lock_state(it.value());
          if (!r) return std::unexpected(r.error());
          sync.locks = *r;
        }
      }
      if (!have_keys) return base::fail(json::missing_field("pressed_keys"));
      if (!have_buttons) return base::fail(json::missing_field("pressed_buttons"));
      return sync;
    }
  }
}

Result<InputPayload> payload(const Value& v) {
  if (v.is_array()) {
    if (v.empty()) return base::fail("invalid length 0, expected adjacently tagged enum InputPayload");
    if (!v[0].is_string()) return base::fail(json::invalid_type(v[0], "variant identifier"));
    auto idx = variant_index(v[0].get_ref<const std::string&>(), kPayloadNames);
    if (!idx) return std::unexpected(idx.error());
    if (v.size() < 2) return base::fail("invalid length 1, expected adjacently tagged enum InputPayload");
    auto p = payload_data(*idx, v[1]);
    if (!p) return p;
    if (v.size() > 2) return base::fail(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return p;
  }
  if (!v.is_object()) return base::fail(json::invalid_type(v, "adjacently tagged enum InputPayload"));
  std::optional<size_t> variant;
  const Value* held = nullptr;
  std::optional<InputPayload> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() == "type") {
      auto idx = unit_variant(it.value(), kPayloadNames);
      if (!idx) return std::unexpected(idx.error());
      variant = *idx;
      if (held) {
        auto p = payload_data(*variant, *held);
        if (!p) return p;
        out = std::move(*p);
      }
    } else if (it.key() == "data") {
      if (variant) {
        auto p = payload_data(*variant, it.value());
        if (!p) return p;
        out = std::move(*p);
      } else {
        held = &it.value();
      }
    }
  }
  if (!variant) return base::fail(json::missing_field("type"));
  if (!out) return base::fail(json::missing_field("data"));
  return std::move(*out);
}

}  // namespace

Result<InputEvent> read_input_event(const Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"sequence", "timestamp_micros", "payload"};
  InputEvent ev;
  FieldReader f = [&](size_t i, const Value& x) -> Status {
    if (i < 2) return store_int(json::as_u64(x, "u64"), i == 0 ? ev.sequence : ev.timestamp_micros);
    auto p = payload(x);
    if (!p) return std::unexpected(p.error());
    ev.payload = std::move(*p);
    return {};
  };
  Status s;
  if (v.is_object()) s = read_object_fields(v, kFields, f);
  else if (v.is_array()) s = read_seq_fields(v, 0, "struct InputEvent with 3 elements", "fewer elements in array", kFields, f);
  else return base::fail(json::invalid_type(v, "struct InputEvent"));
  if (!s) return std::unexpected(s.error());
  return ev;
}

Result<InputPayload> read_input_payload(const Value& v) { return payload(v); }
Result<KeyboardKey> read_keyboard_key(const Value& v) { return keyboard_key(v); }
Result<LockState> read_lock_state(const Value& v) { return lock_state(v); }
Result<MouseButton> read_mouse_button(const Value& v) { return mouse_button(v); }

}  // namespace danvelo::input
