#include "input/input_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "input/key_mapping.h"

namespace danvelo::input {
namespace {

enum class KeyClass { Lock, Modifier, Ordinary };

KeyClass classify(const KeyboardKey& key, uint16_t* usage_out = nullptr) {
  auto h = key_to_hid(key);
  if (!h || h->usage_page != 7) return KeyClass::Ordinary;
  if (usage_out) *usage_out = h->usage;
  if (h->usage == kUsageCapsLock || h->usage == kUsageNumLock || h->usage == kUsageScrollLock) return KeyClass::Lock;
  if (h->usage >= 0xE0 && h->usage <= 0xE7) return KeyClass::Modifier;
  return KeyClass::Ordinary;
}

bool is_modifier(const KeyboardKey& key) { return classify(key) == KeyClass::Modifier; }

bool& modifier_flag(ModifierFlags& m, uint16_t usage) {
  switch (usage) {
    case 0xE0: return m.left_ctrl;
    case 0xE1: return m.left_shift;
    case 0xE2: return m.left_alt;
    case 0xE3: return m.left_gui;
    case 0xE4: return m.right_ctrl;
    case 0xE5: return m.right_shift;
    case 0xE6: return m.right_alt;
    default: return m.right_gui;
  }
}

void flip_lock(LockState& locks, uint16_t usage) {
  if (usage == kUsageCapsLock) locks.caps_lock = !locks.caps_lock;
  else if (usage == kUsageNumLock) locks.num_lock = !locks.num_lock;
  else locks.scroll_lock = !locks.scroll_lock;
}

template <class T>
bool missing(const std::set<T>& from, const T& v) {
  return !from.contains(v);
}

}  // namespace

std::string InputSequenceError::text() const { return fmt::format("input sequence {} is not newer than {}", sequence, last); }

std::expected<void, InputSequenceError> apply_input_event(InputStreamState& state, const InputEvent& event) {
  if (state.last_sequence && event.sequence <= *state.last_sequence)
    return std::unexpected(InputSequenceError{event.sequence, *state.last_sequence});
  const InputPayload& p = event.payload;
  if (const auto* b = std::get_if<PointerButton>(&p)) {
    if (b->pressed) state.pressed_buttons.insert(b->button);
    else state.pressed_buttons.erase(b->button);
  } else if (const auto* k = std::get_if<Key>(&p)) {
    uint16_t usage = 0;
    switch (classify(k->key, &usage)) {
      case KeyClass::Lock:
        if (k->pressed) {
          if (state.held_lock_keys.insert(k->key).second) flip_lock(state.locks, usage);
        } else {
          state.held_lock_keys.erase(k->key);
          state.synced_lock_keys.erase(k->key);
        }
        break;
      case KeyClass::Modifier:
        modifier_flag(state.modifiers, usage) = k->pressed;
        [[fallthrough]];
      case KeyClass::Ordinary:
        if (k->pressed) state.pressed_keys.insert(k->key);
        else state.pressed_keys.erase(k->key);
        break;
    }
  } else if (const auto* s = std::get_if<StateSync>(&p)) {
    std::set<KeyboardKey> locks_held, others;
    for (const auto& key : s->pressed_keys) (classify(key) == KeyClass::Lock ? locks_held : others).insert(key);
    std::set<KeyboardKey> synced;
    for (const auto& key : locks_held)
      if (state.synced_lock_keys.contains(key) || !state.held_lock_keys.contains(key)) synced.insert(key);
    state.synced_lock_keys = std::move(synced);
    state.held_lock_keys = std::move(locks_held);
    state.pressed_keys = std::move(others);
    state.pressed_buttons = std::set<MouseButton>(s->pressed_buttons.begin(), s->pressed_buttons.end());
    if (s->locks) state.locks = *s->locks;
    state.modifiers = {};
    for (const auto& key : state.pressed_keys) {
      uint16_t usage = 0;
      if (classify(key, &usage) == KeyClass::Modifier) modifier_flag(state.modifiers, usage) = true;
    }
  }
  state.last_sequence = event.sequence;
  return {};
}

StateSync state_sync_from_stream_state(const InputStreamState& state, std::optional<LockState> locks) {
  StateSync s;
  s.pressed_keys.assign(state.pressed_keys.begin(), state.pressed_keys.end());
  s.pressed_keys.insert(s.pressed_keys.end(), state.held_lock_keys.begin(), state.held_lock_keys.end());
  s.pressed_buttons.assign(state.pressed_buttons.begin(), state.pressed_buttons.end());
  s.locks = locks;
  return s;
}

std::vector<InputPayload> expand_input_for_injection(const InputStreamState& current, const InputStreamState& next,
                                                     const InputPayload& payload) {
  std::vector<InputPayload> out;
  if (const auto* k = std::get_if<Key>(&payload)) {
    if (classify(k->key) == KeyClass::Lock) {
      bool held = current.held_lock_keys.contains(k->key);
      if (k->pressed && held) return out;
      if (!k->pressed && (!held || current.synced_lock_keys.contains(k->key))) return out;
    }
    out.push_back(payload);
    return out;
  }
  const auto* sync = std::get_if<StateSync>(&payload);
  if (!sync) {
    out.push_back(payload);
    return out;
  }
  for (const auto& key : current.pressed_keys)
    if (missing(next.pressed_keys, key) && !is_modifier(key)) out.push_back(Key{key, false});
  for (auto b : current.pressed_buttons)
    if (missing(next.pressed_buttons, b)) out.push_back(PointerButton{b, false});
  for (const auto& key : current.pressed_keys)
    if (missing(next.pressed_keys, key) && is_modifier(key)) out.push_back(Key{key, false});
  for (const auto& key : next.pressed_keys)
    if (missing(current.pressed_keys, key) && is_modifier(key)) out.push_back(Key{key, true});
  for (const auto& key : next.pressed_keys)
    if (missing(current.pressed_keys, key) && !is_modifier(key)) out.push_back(Key{key, true});
  for (auto b : next.pressed_buttons)
    if (missing(current.pressed_buttons, b)) out.push_back(PointerButton{b, true});
  if (sync->locks || current.held_lock_keys != next.held_lock_keys) out.push_back(*sync);
  return out;
}

std::vector<InputPayload> pending_release_events(const InputStreamState& state) {
  std::vector<InputPayload> out;
  for (const auto& key : state.pressed_keys)
    if (!is_modifier(key)) out.push_back(Key{key, false});
  for (auto b : state.pressed_buttons) out.push_back(PointerButton{b, false});
  for (const auto& key : state.pressed_keys)
    if (is_modifier(key)) out.push_back(Key{key, false});
  return out;
}

void update_pressed_state(InputStreamState& target, const InputStreamState& source) {
  target.pressed_keys.insert(source.pressed_keys.begin(), source.pressed_keys.end());
  target.pressed_buttons.insert(source.pressed_buttons.begin(), source.pressed_buttons.end());
  target.held_lock_keys.insert(source.held_lock_keys.begin(), source.held_lock_keys.end());
  target.synced_lock_keys.insert(source.synced_lock_keys.begin(), source.synced_lock_keys.end());
}

InputResult<size_t> release_input_stream(InputStreamState& state, Injector& injector) {
  auto releases = pending_release_events(state);
  for (const auto& p : releases)
    if (auto r = injector.inject_input(p); !r) return std::unexpected(r.error());
  if (auto r = reset_keyboard_lock_pending(); !r) return std::unexpected(r.error());
  state.pressed_keys.clear();
  state.pressed_buttons.clear();
  state.held_lock_keys.clear();
  state.synced_lock_keys.clear();
  state.modifiers = {};
  return releases.size();
}

std::expected<void, InjectEventError> inject_input_event(InputStreamState& state, const InputEvent& event, Injector& injector) {
  using Kind = InjectEventError::Kind;
  const InputPayload& p = event.payload;
  if (std::holds_alternative<PointerMove>(p)) return std::unexpected(InjectEventError{Kind::Rejected, "可靠控制流不接受鼠标位移"});
  uint8_t peer = injection_peer_platform();
  bool supported = true;
  if (const auto* k = std::get_if<Key>(&p)) {
    supported = key_to_injection_scan(k->key, peer).has_value();
  } else if (const auto* s = std::get_if<StateSync>(&p)) {
    supported = std::all_of(s->pressed_keys.begin(), s->pressed_keys.end(),
                            [&](const KeyboardKey& key) { return key_to_injection_scan(key, peer).has_value(); });
    if (s->locks && peer != kPlatformWindows && peer != kPlatformMacos) supported = false;
  }
  if (!supported) return std::unexpected(InjectEventError{Kind::Failed, InputError::unsupported().display()});
  InputStreamState next = state;
  if (auto r = apply_input_event(next, event); !r) return std::unexpected(InjectEventError{Kind::Rejected, r.error().text()});
  auto list = expand_input_for_injection(state, next, p);
  InputStreamState backup = state;
  update_pressed_state(backup, next);
  for (const auto& item : list) {
    auto r = injector.inject_input(item);
    if (r) continue;
    state = std::move(backup);
    auto released = release_input_stream(state, injector);
    if (released) return std::unexpected(InjectEventError{Kind::Failed, r.error().display()});
    return std::unexpected(InjectEventError{Kind::Failed, fmt::format("{}；安全释放同时失败：{}", r.error().display(), released.error().display())});
  }
  state = std::move(next);
  return {};
}

}  // namespace danvelo::input
