#pragma once
// The injector: turns one input payload into tagged synthetic input, and keeps the local lock
// keys in step with the controlling computer.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/input_error.h"
#include "input/input_event.h"
#include "platform/input_injection.h"

namespace danvelo::input {

// The injector's belief about the local lock states (process-wide, behind the keyboard-state lock).
struct KeyboardLockModel {
  uint64_t caps_snapshot = 0;
  uint64_t num_snapshot = 0;
  uint64_t scroll_snapshot = 0;
  uint8_t caps_state = 2;  // 0 off, 1 on; 2: the whole model is unknown
  uint8_t num_state = 0;
  uint8_t scroll_state = 0;
  bool caps_pending = false;
  bool num_pending = false;
  bool scroll_pending = false;
  bool operator==(const KeyboardLockModel&) const = default;
};

// Injects one payload; every record of it goes to the system in one batch.
InputResult<> inject_input(const InputPayload& payload);

// Called by the keyboard hook for every key it sees while local input is not suppressed.
void track_lock_key_press(const KeyboardKey& key, bool pressed);

// Clears the three pending flags of the lock model.
InputResult<> reset_keyboard_lock_pending();

// One batch of records; an empty batch succeeds without a system call.
InputResult<> send_keyboard_inputs(std::span<const platform::InputRecord> records);

// The handle callers inject through; it carries no state of its own.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual InputResult<> inject_input(const InputPayload& payload) = 0;
};

// The injector of this process (injects through the installed desktop).
Injector& system_injector();

// Releases what the synthetic-input device still holds down from an earlier run (at start and
// whenever a controller begins to inject) and logs it on "input" as
// "event=held_input_released at={at} released={names}"; nothing is logged when nothing was down.
std::vector<std::string> release_held_input();
void log_released_input(std::string_view at, const std::vector<std::string>& released);

// Lock-key press words (bit 0: down; the rest: presses seen) in the order Caps, Num, Scroll.
uint64_t lock_key_tracker_word(size_t index);

// Test hooks.
KeyboardLockModel keyboard_lock_model_for_test();
void set_keyboard_lock_model_for_test(const KeyboardLockModel& model);
void poison_keyboard_state_for_test();
void reset_injector_state_for_test();  // lock model, tracker, pointer caches and counters

}  // namespace danvelo::input
