#include "input/input_event_json.h"

#include <gtest/gtest.h>

namespace danvelo::input {
namespace {

base::Result<InputEvent> read(std::string_view text) {
  auto v = base::json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return read_input_event(*v);
}

InputEvent ok(std::string_view text) {
  auto r = read(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << r.error();
  return r.value_or(InputEvent{});
}

std::string err(std::string_view text) {
  auto r = read(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error();
}

std::string ev(std::string_view payload) { return std::string(R"({"sequence":1,"timestamp_micros":2,"payload":)") + std::string(payload) + "}"; }

TEST(InputEventJson, ReadsEveryPayload) {
  EXPECT_EQ(ok(ev(R"({"type":"pointer_move","data":{"dx":-3,"dy":4}})")), (InputEvent{1, 2, PointerMove{-3, 4}}));
  EXPECT_EQ(ok(ev(R"({"type":"pointer_button","data":{"button":"back","pressed":true}})")),
            (InputEvent{1, 2, PointerButton{MouseButton::Back, true}}));
  EXPECT_EQ(ok(ev(R"({"type":"pointer_button","data":{"button":{"forward":null},"pressed":false}})")),
            (InputEvent{1, 2, PointerButton{MouseButton::Forward, false}}));
  EXPECT_EQ(ok(ev(R"({"type":"wheel","data":{"horizontal":-32768,"vertical":120}})")), (InputEvent{1, 2, Wheel{-32768, 120}}));
  EXPECT_EQ(ok(ev(R"({"type":{"key":null},"data":{"key":{"encoding":"windows_scan","scan_code":65535,"extended":true},"pressed":true}})")),
            (InputEvent{1, 2, Key{WindowsScanKey{65535, true}, true}}));
  EXPECT_EQ(ok(ev(R"(["key",{"key":["hid",7,4],"pressed":false}])")), (InputEvent{1, 2, Key{HidKey{7, 4}, false}}));
  StateSync sync{{HidKey{7, 4}, WindowsScanKey{0x3A, false}}, {MouseButton::Left}, LockState{true, false, true}};
  EXPECT_EQ(ok(ev(R"({"type":"state_sync","data":{"pressed_keys":[{"encoding":"hid","usage_page":7,"usage":4},)"
                  R"(["windows_scan",58,false]],"pressed_buttons":["left"],"locks":[true,false,true]}})")),
            (InputEvent{1, 2, sync}));
  EXPECT_EQ(ok(R"([18446744073709551615,0,{"type":"wheel","data":{"horizontal":0,"vertical":0}}])").sequence, UINT64_MAX);
}

TEST(InputEventJson, OrderAndExtraKeysDoNotMatter) {
  auto usual = ok(ev(R"({"type":"key","data":{"key":{"encoding":"hid","usage_page":7,"usage":4},"pressed":true}})"));
  auto data_first = ok(ev(R"({"data":{"pressed":true,"key":{"usage":4,"usage_page":7,"encoding":"hid"}},"type":"key"})"));
  EXPECT_EQ(usual, data_first);
  auto commented = ok(R"({"comment":"x","payload":{"type":"key","data":{"key":{"encoding":"hid","usage_page":7,"usage":4},"pressed":true}},"timestamp_micros":2,"sequence":1})");
  EXPECT_EQ(usual, commented);
  auto s1 = ok(ev(R"({"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[]}})"));
  auto s2 = ok(ev(R"({"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":null}})"));
  EXPECT_EQ(std::get<StateSync>(s1.payload).locks, std::nullopt);
  EXPECT_EQ(s1, s2);
}

TEST(InputEventJson, RefusalTexts) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {R"([1,2])", "invalid length 2, expected struct InputEvent with 3 elements"},
      {R"([1,2,{"type":"wheel","data":{"horizontal":0,"vertical":0}},4])", "invalid length 4, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct InputEvent"},
      {R"({"sequence":1,"timestamp_micros":2})", "missing field `payload`"},
      {R"({"timestamp_micros":2})", "missing field `sequence`"},
      {R"({"sequence":-1,"timestamp_micros":2,"payload":null})", "invalid value: integer `-1`, expected u64"},
      {R"({"sequence":1.5,"timestamp_micros":2,"payload":null})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"sequence":1,"sequence":2})", "duplicate field `sequence`"},
      {ev("5"), "invalid type: integer `5`, expected adjacently tagged enum InputPayload"},
      {ev(R"({"type":"pointer_move","data":[1,2]})"), "invalid type: sequence, expected struct variant InputPayload::PointerMove"},
      {ev(R"({"type":"state_sync","data":null})"), "invalid type: null, expected struct variant InputPayload::StateSync"},
      {ev(R"({"type":"jump","data":{}})"),
       "unknown variant `jump`, expected one of `pointer_move`, `pointer_button`, `wheel`, `key`, `state_sync`"},
      {ev(R"({"type":{"key":null,"wheel":null},"data":{}})"), "invalid value: map, expected map with a single key"},
      {ev(R"({"type":5,"data":{}})"), "invalid type: integer `5`, expected string or map"},
      {ev(R"({"data":{}})"), "missing field `type`"},
      {ev(R"({"type":"wheel"})"), "missing field `data`"},
      {ev(R"([5,{}])"), "invalid type: integer `5`, expected variant identifier"},
      {ev(R"(["wheel"])"), "invalid length 1, expected adjacently tagged enum InputPayload"},
      {ev(R"({"type":"wheel","data":{"horizontal":0,"vertical":32768}})"), "invalid value: integer `32768`, expected i16"},
      {ev(R"({"type":"pointer_move","data":{"dx":2147483648,"dy":0}})"), "invalid value: integer `2147483648`, expected i32"},
      {ev(R"({"type":"pointer_button","data":{"button":"side","pressed":true}})"),
       "unknown variant `side`, expected one of `left`, `right`, `middle`, `back`, `forward`"},
      {ev(R"({"type":"pointer_button","data":{"button":1,"pressed":true}})"), "invalid type: integer `1`, expected string or map"},
      {ev(R"({"type":"pointer_button","data":{"button":"left","pressed":1}})"), "invalid type: integer `1`, expected a boolean"},
      {ev(R"({"type":"key","data":{"key":{"encoding":"windows_scan","scan_code":65536,"extended":false},"pressed":true}})"),
       "invalid value: integer `65536`, expected u16"},
      {ev(R"({"type":"key","data":{"key":{"encoding":"windows_scan","scan_code":-1,"extended":false},"pressed":true}})"),
       "invalid value: integer `-1`, expected u16"},
      {ev(R"({"type":"key","data":{"key":{"encoding":"usb","usage":1},"pressed":true}})"),
       "unknown variant `usb`, expected `windows_scan` or `hid`"},
      {ev(R"({"type":"key","data":{"key":{"encoding":7},"pressed":true}})"), "invalid type: integer `7`, expected variant identifier"},
      {ev(R"({"type":"key","data":{"key":{"usage":1},"pressed":true}})"), "missing field `encoding`"},
      {ev(R"({"type":"key","data":{"key":"a","pressed":true}})"), "invalid type: string \"a\", expected internally tagged enum KeyboardKey"},
      {ev(R"({"type":"key","data":{"key":["hid",7,4,1],"pressed":true}})"), "invalid length 3, expected 2 elements in sequence"},
      {ev(R"({"type":"key","data":{"key":["hid",7],"pressed":true}})"), "invalid length 1, expected struct variant KeyboardKey::Hid with 2 elements"},
      {ev(R"({"type":"key","data":{"key":["windows_scan"],"pressed":true}})"),
       "invalid length 0, expected struct variant KeyboardKey::WindowsScan with 2 elements"},
      {ev(R"({"type":"state_sync","data":{"pressed_buttons":[]}})"), "missing field `pressed_keys`"},
      {ev(R"({"type":"state_sync","data":{"pressed_keys":{},"pressed_buttons":[]}})"), "invalid type: map, expected a sequence"},
      {ev(R"({"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":{"caps_lock":true}}})"), "missing field `num_lock`"},
      {ev(R"({"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":[true]}})"),
       "invalid length 1, expected struct LockState with 3 elements"},
      {ev(R"({"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":[true,true,true,true]}})"),
       "invalid length 4, expected fewer elements in array"},
      {ev(R"({"type":"state_sync","data":{"pressed_keys":[],"pressed_buttons":[],"locks":"on"}})"),
       "invalid type: string \"on\", expected struct LockState"},
  };
  for (const auto& c : cases) EXPECT_EQ(err(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace danvelo::input
