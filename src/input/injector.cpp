#include "input/injector.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <vector>

#include "base/poisonable_mutex.h"
#include "diagnostics/log.h"
#include "input/key_mapping.h"
#include "input/pointer_motion.h"
#include "input/pointer_scaling.h"
#include "platform/desktop.h"

namespace danvelo::input {
namespace {

using platform::InputRecord;
using platform::KeyboardInput;
using platform::MouseInput;

constexpr std::array<uint8_t, 3> kLockVks = {platform::kVkCapital, platform::kVkNumLock, platform::kVkScroll};

std::array<std::atomic<uint64_t>, 3> g_tracker{};
base::PoisonableMutex<KeyboardLockModel> g_keyboard;

// 0 Caps Lock, 1 Num Lock, 2 Scroll Lock.
std::optional<size_t> lock_index(const KeyboardKey& key) {
  auto h = key_to_hid(key);
  if (!h || h->usage_page != 7) return std::nullopt;
  switch (h->usage) {
    case kUsageCapsLock: return 0;
    case kUsageNumLock: return 1;
    case kUsageScrollLock: return 2;
    default: return std::nullopt;
  }
}

uint8_t& state_of(KeyboardLockModel& m, size_t i) { return i == 0 ? m.caps_state : i == 1 ? m.num_state : m.scroll_state; }
uint64_t& snapshot_of(KeyboardLockModel& m, size_t i) { return i == 0 ? m.caps_snapshot : i == 1 ? m.num_snapshot : m.scroll_snapshot; }
bool& pending_of(KeyboardLockModel& m, size_t i) { return i == 0 ? m.caps_pending : i == 1 ? m.num_pending : m.scroll_pending; }

// Accounts for the local lock-key presses since the last synchronisation.
void synchronise(KeyboardLockModel& m, platform::InputInjection& input) {
  std::array<uint64_t, 3> words;
  for (size_t i = 0; i < 3; ++i) words[i] = g_tracker[i].load(std::memory_order_acquire);
  if (m.caps_state == 2) {
    for (size_t i = 0; i < 3; ++i) {
      state_of(m, i) = static_cast<uint8_t>(input.key_state(kLockVks[i]) & 1);
      snapshot_of(m, i) = words[i] >> 1;
    }
    return;
  }
  for (size_t i = 0; i < 3; ++i) {
    uint64_t count = words[i] >> 1;
    if ((count - snapshot_of(m, i)) & 1) state_of(m, i) ^= 1;
    snapshot_of(m, i) = count;
  }
}

KeyboardInput vk_record(uint8_t vk, bool up) {
  return KeyboardInput{vk, 0, up ? platform::kKeyUp : 0u, 0, platform::kInjectionTag};
}

InputResult<> send_batch(platform::InputInjection& input, std::span<const InputRecord> records) {
  if (records.empty()) return {};
  auto requested = static_cast<uint32_t>(records.size());
  uint32_t accepted = input.send_input(records);
  if (accepted < requested) {
    uint32_t error = input.last_error();
    diagnostics::log_line("injector", fmt::format("event=keyboard_input_failed accepted={} requested={} error={}", accepted, requested, error));
    return input_fail(InputError::partial(accepted, requested));
  }
  return {};
}

InputResult<> inject_button(platform::InputInjection& input, const PointerButton& b) {
  MouseInput m;
  m.extra_info = platform::kInjectionTag;
  switch (b.button) {
    case MouseButton::Left: m.flags = b.pressed ? platform::kMouseLeftDown : platform::kMouseLeftUp; break;
    case MouseButton::Right: m.flags = b.pressed ? platform::kMouseRightDown : platform::kMouseRightUp; break;
    case MouseButton::Middle: m.flags = b.pressed ? platform::kMouseMiddleDown : platform::kMouseMiddleUp; break;
    case MouseButton::Back:
    case MouseButton::Forward:
      m.flags = b.pressed ? platform::kMouseXDown : platform::kMouseXUp;
      m.mouse_data = b.button == MouseButton::Back ? 1 : 2;
      break;
  }
  InputRecord r = m;
  return send_batch(input, std::span(&r, 1));
}

InputResult<> inject_wheel(platform::InputInjection& input, const Wheel& w) {
  std::array<InputRecord, 2> records;
  size_t n = 0;
  auto add = [&](int16_t amount, uint32_t flag) {
    if (amount == 0) return;
    MouseInput m;
    m.flags = flag;
    m.mouse_data = static_cast<uint32_t>(static_cast<int32_t>(amount));
    m.extra_info = platform::kInjectionTag;
    records[n++] = m;
  };
  add(w.vertical, platform::kMouseWheel);
  add(w.horizontal, platform::kMouseHWheel);
  return send_batch(input, std::span(records.data(), n));
}

InputResult<> inject_key(platform::InputInjection& input, const Key& k) {
  auto guard = g_keyboard.lock();
  if (!guard) return input_fail(InputError::native("keyboard state poisoned"));
  auto translated = key_to_injection_scan(k.key, injection_peer_platform());
  if (!translated) return input_fail(InputError::unsupported());
  KeyboardLockModel copy = **guard;
  std::array<InputRecord, 2> records;
  size_t n = 0;
  if (auto li = lock_index(k.key)) {
    synchronise(copy, input);
    if (!k.pressed || pending_of(copy, *li)) {
      if (!k.pressed) pending_of(copy, *li) = false;
      **guard = copy;
      return {};
    }
    if (copy.caps_state == 2) return input_fail(InputError::native("keyboard lock model unavailable"));
    state_of(copy, *li) ^= 1;
    pending_of(copy, *li) = true;
    records[n++] = vk_record(kLockVks[*li], false);
    records[n++] = vk_record(kLockVks[*li], true);
  } else if (is_keyboard_usage(k.key, kUsagePause)) {
    records[n++] = vk_record(platform::kVkPause, !k.pressed);
  } else {
    uint32_t flags = platform::kKeyScanCode | (translated->extended ? platform::kKeyExtended : 0u) |
                     (k.pressed ? 0u : platform::kKeyUp);
    records[n++] = KeyboardInput{0, translated->scan_code, flags, 0, platform::kInjectionTag};
  }
  auto sent = send_batch(input, std::span(records.data(), n));
  if (!sent) {
    **guard = KeyboardLockModel{};
    return sent;
  }
  **guard = copy;
  return {};
}

InputResult<> inject_lock_sync(platform::InputInjection& input, const StateSync& sync) {
  auto guard = g_keyboard.lock();
  if (!guard) return input_fail(InputError::native("keyboard state poisoned"));
  KeyboardLockModel copy = **guard;
  std::array<bool, 3> listed{};
  for (const auto& key : sync.pressed_keys)
    if (auto li = lock_index(key)) listed[*li] = true;
  for (size_t i = 0; i < 3; ++i)
    if (!listed[i]) pending_of(copy, i) = false;
  if (!sync.locks) {
    **guard = copy;
    return {};
  }
  synchronise(copy, input);
  uint8_t peer = injection_peer_platform();
  if (peer > kPlatformMacos) return input_fail(InputError::unsupported());
  if (copy.caps_state == 2) return input_fail(InputError::native("keyboard lock model unavailable"));
  std::array<uint8_t, 3> targets = {static_cast<uint8_t>(sync.locks->caps_lock), static_cast<uint8_t>(sync.locks->num_lock),
                                    static_cast<uint8_t>(sync.locks->scroll_lock)};
  if (peer == kPlatformMacos) {
    targets[1] = copy.num_state;
    targets[2] = copy.scroll_state;
  }
  std::array<InputRecord, 6> records;
  size_t n = 0;
  for (size_t i = 0; i < 3; ++i) {
    if (state_of(copy, i) == targets[i]) continue;
    records[n++] = vk_record(kLockVks[i], false);
    records[n++] = vk_record(kLockVks[i], true);
  }
  auto sent = send_batch(input, std::span(records.data(), n));
  if (!sent) {
    **guard = KeyboardLockModel{};
    return sent;
  }
  for (size_t i = 0; i < 3; ++i) state_of(copy, i) = targets[i];
  **guard = copy;
  return {};
}

class SystemInjector final : public Injector {
 public:
  InputResult<> inject_input(const InputPayload& payload) override { return input::inject_input(payload); }
};

}  // namespace

InputResult<> inject_input(const InputPayload& payload) {
  if (const auto* m = std::get_if<PointerMove>(&payload)) return inject_pointer_motion(m->dx, m->dy);
  auto desk = platform::desktop();
  platform::InputInjection& input = *desk->input;
  if (const auto* b = std::get_if<PointerButton>(&payload)) return inject_button(input, *b);
  if (const auto* w = std::get_if<Wheel>(&payload)) return inject_wheel(input, *w);
  if (const auto* k = std::get_if<Key>(&payload)) return inject_key(input, *k);
  return inject_lock_sync(input, std::get<StateSync>(payload));
}

void track_lock_key_press(const KeyboardKey& key, bool pressed) {
  auto li = lock_index(key);
  if (!li) return;
  std::atomic<uint64_t>& word = g_tracker[*li];
  uint64_t cur = word.load(std::memory_order_acquire);
  if (pressed) {
    while (!(cur & 1))
      if (word.compare_exchange_weak(cur, cur + 3, std::memory_order_acq_rel)) return;
  } else {
    while (cur & 1)
      if (word.compare_exchange_weak(cur, cur & ~uint64_t{1}, std::memory_order_acq_rel)) return;
  }
}

InputResult<> reset_keyboard_lock_pending() {
  auto guard = g_keyboard.lock();
  if (!guard) return input_fail(InputError::native("keyboard state poisoned"));
  (*guard)->caps_pending = (*guard)->num_pending = (*guard)->scroll_pending = false;
  return {};
}

InputResult<> send_keyboard_inputs(std::span<const InputRecord> records) {
  if (records.empty()) return {};
  auto desk = platform::desktop();
  return send_batch(*desk->input, records);
}

Injector& system_injector() {
  static SystemInjector injector;
  return injector;
}

uint64_t lock_key_tracker_word(size_t index) { return g_tracker.at(index).load(std::memory_order_acquire); }

KeyboardLockModel keyboard_lock_model_for_test() { return *g_keyboard.lock_ignoring_poison(); }

void set_keyboard_lock_model_for_test(const KeyboardLockModel& model) { *g_keyboard.lock_ignoring_poison() = model; }

void poison_keyboard_state_for_test() { g_keyboard.poison_for_test(); }

void reset_injector_state_for_test() {
  g_keyboard.clear_poison();
  *g_keyboard.lock_ignoring_poison() = KeyboardLockModel{};
  for (auto& w : g_tracker) w.store(0);
  reset_pointer_motion_for_test();
  reset_pointer_speed_cache_for_test();
}

std::vector<std::string> release_held_input() { return platform::desktop()->input->release_held_input(); }

void log_released_input(std::string_view at, const std::vector<std::string>& released) {
  if (released.empty()) return;
  std::string names;
  for (const auto& name : released) names += (names.empty() ? "" : ",") + name;
  diagnostics::log_line("input", fmt::format("event=held_input_released at={} released={}", at, names));
}

}  // namespace danvelo::input
