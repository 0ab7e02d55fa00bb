#pragma once
// Reading input events from JSON (the `event` argument of the transport input command).
#include "base/json.h"
#include "base/result.h"
#include "input/input_event.h"

namespace danvelo::input {

// An InputEvent given as an object or a three-element array; errors use the serialisation
// wording ("missing field `payload`", "invalid length 2, expected struct InputEvent with 3 elements").
base::Result<InputEvent> read_input_event(const base::json::Value& v);

// The parts on their own, with the same rules.
base::Result<InputPayload> read_input_payload(const base::json::Value& v);
base::Result<KeyboardKey> read_keyboard_key(const base::json::Value& v);
base::Result<LockState> read_lock_state(const base::json::Value& v);
base::Result<MouseButton> read_mouse_button(const base::json::Value& v);

}  // namespace danvelo::input
