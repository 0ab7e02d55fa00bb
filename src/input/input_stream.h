#pragma once
// The model of one input stream (the events one controller sends under one lease, or the
// local loopback): last sequence, held keys and buttons, lock states. Both ends keep it; the
// receiving end injects exactly the difference each event makes and can release everything.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "input/injector.h"
#include "input/input_event.h"

namespace danvelo::input {

struct ModifierFlags {
  bool left_shift = false;
  bool right_shift = false;
  bool left_ctrl = false;
  bool right_ctrl = false;
  bool left_alt = false;
  bool right_alt = false;
  bool left_gui = false;
  bool right_gui = false;
  bool operator==(const ModifierFlags&) const = default;
};

struct InputStreamState {
  std::optional<uint64_t> last_sequence;
  ModifierFlags modifiers;
  std::set<KeyboardKey> pressed_keys;  // held keys other than lock keys, as received
  std::set<MouseButton> pressed_buttons;
  std::set<KeyboardKey> held_lock_keys;
  std::set<KeyboardKey> synced_lock_keys;  // held lock keys learned from a state sync
  LockState locks;
  bool operator==(const InputStreamState&) const = default;
};

struct InputSequenceError {
  uint64_t sequence = 0;
  uint64_t last = 0;
  std::string text() const;  // "input sequence {} is not newer than {}"
  bool operator==(const InputSequenceError&) const = default;
};

struct InjectEventError {
  enum class Kind : uint8_t { Rejected, Failed };
  Kind kind = Kind::Rejected;
  std::string text;
  bool operator==(const InjectEventError&) const = default;
};

std::expected<void, InputSequenceError> apply_input_event(InputStreamState& state, const InputEvent& event);
StateSync state_sync_from_stream_state(const InputStreamState& state, std::optional<LockState> locks);
std::vector<InputPayload> expand_input_for_injection(const InputStreamState& current, const InputStreamState& next,
                                                     const InputPayload& payload);
std::vector<InputPayload> pending_release_events(const InputStreamState& state);
void update_pressed_state(InputStreamState& target, const InputStreamState& source);
// Releases everything the stream holds; the number of releases injected.
InputResult<size_t> release_input_stream(InputStreamState& state, Injector& injector);
// Injects one leased event all-or-release (the caller sets the peer platform around it).
std::expected<void, InjectEventError> inject_input_event(InputStreamState& state, const InputEvent& event, Injector& injector);

}  // namespace danvelo::input
