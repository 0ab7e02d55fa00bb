#include "input/input_stream.h"

#include <fstream>

#include "input/key_mapping.h"
#include "input/sim_fixture.h"

namespace danvelo::input {
namespace {

constexpr HidKey kA{7, 0x04};
constexpr HidKey kLeftCtrl{7, 0xE0};
constexpr HidKey kLeftShift{7, 0xE1};
constexpr HidKey kCaps{7, 0x39};

// Records what it is asked to inject; fails from call `fail_at` on (0-based) when set.
class RecordingInjector final : public Injector {
 public:
  InputResult<> inject_input(const InputPayload& p) override {
    size_t n = calls++;
    if (fail_from && n >= *fail_from) return input_fail(InputError::partial(0, 1));
    seen.push_back(p);
    return {};
  }
  std::vector<InputPayload> seen;
  size_t calls = 0;
  std::optional<size_t> fail_from;
};

InputEvent at(uint64_t seq, InputPayload p) { return InputEvent{seq, 0, std::move(p)}; }

class InputStreamTest : public testing::SimDesktopTest {
 protected:
  PeerPlatformScope windows_{kPlatformWindows};
  InputStreamState state;
  RecordingInjector inj;
};

TEST_F(InputStreamTest, SequencesMustGrow) {
  InputStreamState s;
  ASSERT_TRUE(apply_input_event(s, at(0, Wheel{})));
  ASSERT_TRUE(apply_input_event(s, at(5, Wheel{})));
  auto r = apply_input_event(s, at(5, PointerButton{MouseButton::Left, true}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (InputSequenceError{5, 5}));
  EXPECT_EQ(r.error().text(), "input sequence 5 is not newer than 5");
  EXPECT_TRUE(s.pressed_buttons.empty());
  auto stale = inject_input_event(s, at(4, Key{kA, true}), inj);
  EXPECT_EQ(stale.error(), (InjectEventError{InjectEventError::Kind::Rejected, "input sequence 4 is not newer than 5"}));
  EXPECT_TRUE(inj.seen.empty());
}

TEST_F(InputStreamTest, ApplyTracksKeysModifiersAndLocks) {
  ASSERT_TRUE(apply_input_event(state, at(1, Key{kLeftShift, true})));
  ASSERT_TRUE(apply_input_event(state, at(2, Key{WindowsScanKey{0x1E, false}, true})));
  ASSERT_TRUE(apply_input_event(state, at(3, Key{kCaps, true})));
  ASSERT_TRUE(apply_input_event(state, at(4, Key{kCaps, true})));  // repeat flips nothing
  EXPECT_TRUE(state.modifiers.left_shift);
  EXPECT_EQ(state.pressed_keys, (std::set<KeyboardKey>{WindowsScanKey{0x1E, false}, kLeftShift}));
  EXPECT_EQ(state.held_lock_keys, std::set<KeyboardKey>{kCaps});
  EXPECT_TRUE(state.locks.caps_lock);
  auto sync = state_sync_from_stream_state(state, LockState{true, false, false});
  EXPECT_EQ(sync.pressed_keys, (std::vector<KeyboardKey>{WindowsScanKey{0x1E, false}, kLeftShift, kCaps}));
  EXPECT_EQ(sync.locks, (LockState{true, false, false}));
  ASSERT_TRUE(apply_input_event(state, at(5, Key{kLeftShift, false})));
  EXPECT_FALSE(state.modifiers.left_shift);
}

TEST_F(InputStreamTest, LockKeyEdgeCases) {
  // A second press without release injects nothing; a release without a press injects nothing.
  ASSERT_TRUE(inject_input_event(state, at(1, Key{kCaps, true}), inj));
  ASSERT_TRUE(inject_input_event(state, at(2, Key{kCaps, true}), inj));
  EXPECT_EQ(inj.seen, (std::vector<InputPayload>{Key{kCaps, true}}));
  InputStreamState fresh;
  RecordingInjector other;
  ASSERT_TRUE(inject_input_event(fresh, at(7, Key{kCaps, false}), other));
  EXPECT_TRUE(other.seen.empty());
  EXPECT_EQ(fresh.last_sequence, 7u);
  // Caps learned from a state sync: its later release is not injected.
  InputStreamState s;
  RecordingInjector r;
  ASSERT_TRUE(inject_input_event(s, at(1, StateSync{{kCaps}, {}, std::nullopt}), r));
  EXPECT_EQ(s.synced_lock_keys, std::set<KeyboardKey>{kCaps});
  ASSERT_EQ(r.seen.size(), 1u);  // held lock keys changed: the sync itself goes to the injector
  ASSERT_TRUE(inject_input_event(s, at(2, Key{kCaps, false}), r));
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_TRUE(s.held_lock_keys.empty());
}

TEST_F(InputStreamTest, StateSyncOrder) {
  ASSERT_TRUE(inject_input_event(state, at(1, Key{kLeftCtrl, true}), inj));
  ASSERT_TRUE(inject_input_event(state, at(2, Key{kA, true}), inj));
  inj.seen.clear();
  ASSERT_TRUE(inject_input_event(state, at(3, StateSync{{kLeftShift}, {}, std::nullopt}), inj));
  EXPECT_EQ(inj.seen, (std::vector<InputPayload>{Key{kA, false}, Key{kLeftCtrl, false}, Key{kLeftShift, true}}));
  EXPECT_TRUE(state.modifiers.left_shift);
  EXPECT_FALSE(state.modifiers.left_ctrl);
  inj.seen.clear();
  // With a lock state the sync itself follows.
  StateSync with_locks{{kLeftShift}, {MouseButton::Left}, LockState{true, false, false}};
  ASSERT_TRUE(inject_input_event(state, at(4, with_locks), inj));
  EXPECT_EQ(inj.seen, (std::vector<InputPayload>{PointerButton{MouseButton::Left, true}, with_locks}));
  inj.seen.clear();
  // Identical and without lock state: nothing.
  ASSERT_TRUE(inject_input_event(state, at(5, StateSync{{kLeftShift}, {MouseButton::Left}, std::nullopt}), inj));
  EXPECT_TRUE(inj.seen.empty());
}

TEST_F(InputStreamTest, ReleaseStream) {
  for (auto [seq, p] : std::vector<std::pair<uint64_t, InputPayload>>{
           {1, Key{kLeftShift, true}}, {2, PointerButton{MouseButton::Left, true}}, {3, Key{kA, true}}, {4, Key{kCaps, true}}})
    ASSERT_TRUE(inject_input_event(state, at(seq, p), inj));
  inj.seen.clear();
  auto n = release_input_stream(state, inj);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(inj.seen, (std::vector<InputPayload>{Key{kA, false}, PointerButton{MouseButton::Left, false}, Key{kLeftShift, false}}));
  EXPECT_EQ(state.last_sequence, 4u);
  EXPECT_TRUE(state.locks.caps_lock);
  EXPECT_TRUE(state.pressed_keys.empty() && state.held_lock_keys.empty() && state.pressed_buttons.empty());
  EXPECT_EQ(state.modifiers, ModifierFlags{});
}

TEST_F(InputStreamTest, RefusalsBeforeAnyChange) {
  EXPECT_EQ(inject_input_event(state, at(1, PointerMove{1, 1}), inj).error(),
            (InjectEventError{InjectEventError::Kind::Rejected, "可靠控制流不接受鼠标位移"}));
  EXPECT_FALSE(state.last_sequence);
  const std::string unsupported = "input payload is not supported by this backend";
  EXPECT_EQ(inject_input_event(state, at(1, Key{HidKey{7, 0x32}, true}), inj).error(),
            (InjectEventError{InjectEventError::Kind::Failed, unsupported}));
  {
    PeerPlatformScope linux_peer(kPlatformLinux);
    EXPECT_EQ(inject_input_event(state, at(1, StateSync{{}, {}, LockState{}}), inj).error().text, unsupported);
    ASSERT_TRUE(inject_input_event(state, at(1, StateSync{{}, {MouseButton::Right}, std::nullopt}), inj));
  }
  EXPECT_EQ(state.last_sequence, 1u);
}

TEST_F(InputStreamTest, FailedInjectionReleasesUnionOfBeforeAndAfter) {
  ASSERT_TRUE(inject_input_event(state, at(1, Key{kLeftCtrl, true}), inj));
  ASSERT_TRUE(inject_input_event(state, at(2, Key{kA, true}), inj));
  inj.seen.clear();
  // The sync to {Shift, B}: A up succeeds, Ctrl up fails; everything held before or after goes up.
  RecordingInjector failing;
  failing.fail_from = 1;
  constexpr HidKey kB{7, 0x05};
  auto r = inject_input_event(state, at(3, StateSync{{kLeftShift, kB}, {}, std::nullopt}), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InjectEventError::Kind::Failed);
  EXPECT_EQ(r.error().text, "operating system accepted 0 of 1 input events；安全释放同时失败：operating system accepted 0 of 1 input events");
  EXPECT_EQ(state.pressed_keys, (std::set<KeyboardKey>{kA, kB, kLeftCtrl, kLeftShift}));
  EXPECT_EQ(state.last_sequence, 2u);
  // A release that works afterwards lets go of the union.
  auto n = release_input_stream(state, inj);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(inj.seen, (std::vector<InputPayload>{Key{kA, false}, Key{kB, false}, Key{kLeftCtrl, false}, Key{kLeftShift, false}}));

  // One failure with a working release: the single error text, the state emptied.
  InputStreamState s;
  RecordingInjector once;
  ASSERT_TRUE(inject_input_event(s, at(1, Key{kA, true}), once));
  struct FailOnce final : Injector {
    bool failed = false;
    InputResult<> inject_input(const InputPayload&) override {
      if (failed) return {};
      failed = true;
      return input_fail(InputError::native("x"));
    }
  } fail_once;
  auto e = inject_input_event(s, at(2, PointerButton{MouseButton::Right, true}), fail_once);
  EXPECT_EQ(e.error().text, "native input event creation failed: x");
  EXPECT_TRUE(s.pressed_keys.empty() && s.pressed_buttons.empty());
  EXPECT_EQ(s.last_sequence, 1u);
  ASSERT_TRUE(inject_input_event(s, at(2, Wheel{}), once));
}

TEST_F(InputStreamTest, SystemInjectorEndToEnd) {
  ASSERT_TRUE(inject_input_event(state, at(1, Key{kA, true}), system_injector()));
  ASSERT_TRUE(inject_input_event(state, at(2, PointerButton{MouseButton::Left, true}), system_injector()));
  auto n = release_input_stream(state, system_injector());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(injected().size(), 4u);
  EXPECT_FALSE(desk_->async_key_down(platform::kVkLeftButton));
}

}  // namespace
}  // namespace danvelo::input
