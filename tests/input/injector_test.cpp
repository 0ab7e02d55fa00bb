#include "input/injector.h"

#include <fstream>

#include "input/key_mapping.h"
#include "input/sim_fixture.h"

namespace danvelo::input {
namespace {

using testing::mouse_rec;
using testing::scan_rec;
using testing::vk_down;
using testing::vk_up;
using Records = std::vector<platform::InputRecord>;

constexpr HidKey kCaps{7, 0x39};
constexpr HidKey kNum{7, 0x53};
constexpr HidKey kScroll{7, 0x47};

class InjectorTest : public testing::SimDesktopTest {
 protected:
  PeerPlatformScope windows_{kPlatformWindows};
};

TEST_F(InjectorTest, ButtonsAndWheelRecords) {
  struct Case {
    InputPayload payload;
    Records want;
  };
  const Case cases[] = {
      {PointerButton{MouseButton::Left, true}, {mouse_rec(0x0002)}},
      {PointerButton{MouseButton::Left, false}, {mouse_rec(0x0004)}},
      {PointerButton{MouseButton::Right, true}, {mouse_rec(0x0008)}},
      {PointerButton{MouseButton::Middle, false}, {mouse_rec(0x0040)}},
      {PointerButton{MouseButton::Back, false}, {mouse_rec(0x0100, 1)}},
      {PointerButton{MouseButton::Forward, true}, {mouse_rec(0x0080, 2)}},
      {Wheel{0, 0}, {}},
      {Wheel{-240, 120}, {mouse_rec(0x0800, 120), mouse_rec(0x1000, static_cast<uint32_t>(-240))}},
      {Wheel{0, -1}, {mouse_rec(0x0800, 0xFFFFFFFF)}},
  };
  for (const auto& c : cases) {
    desk_->clear_injected();
    uint64_t calls = desk_->with_state([](auto& s) { return s.send_calls; });
    ASSERT_TRUE(inject_input(c.payload).has_value());
    EXPECT_EQ(injected(), c.want);
    EXPECT_EQ(desk_->with_state([](auto& s) { return s.send_calls; }) - calls, c.want.empty() ? 0u : 1u);
  }
}

TEST_F(InjectorTest, KeysByScanCodeAndPauseByVirtualKey) {
  ASSERT_TRUE(inject_input(Key{HidKey{7, 0x04}, true}));
  ASSERT_TRUE(inject_input(Key{HidKey{7, 0x52}, false}));  // Up arrow: extended
  ASSERT_TRUE(inject_input(Key{HidKey{7, 0x48}, true}));
  ASSERT_TRUE(inject_input(Key{HidKey{7, 0x48}, false}));
  EXPECT_EQ(injected(), (Records{scan_rec(0x1E, 0), scan_rec(0x48, 0x0001 | 0x0002), vk_down(0x13), vk_up(0x13)}));
}

TEST_F(InjectorTest, KeyWithoutTranslationIsUnsupportedAndLeavesModel) {
  set_keyboard_lock_model_for_test(KeyboardLockModel{1, 2, 3, 1, 0, 1, true, false, false});
  auto before = keyboard_lock_model_for_test();
  EXPECT_EQ(inject_input(Key{HidKey{7, 0x32}, true}).error(), InputError::unsupported());
  {
    PeerPlatformScope linux_peer(kPlatformLinux);
    EXPECT_EQ(inject_input(Key{HidKey{7, 0x04}, true}).error(), InputError::unsupported());
  }
  EXPECT_EQ(keyboard_lock_model_for_test(), before);
  EXPECT_TRUE(injected().empty());
}

TEST_F(InjectorTest, CapsTogglesOnceOnPressAndIgnoresRepeatAndRelease) {
  ASSERT_TRUE(inject_input(Key{kCaps, true}));
  ASSERT_TRUE(inject_input(Key{kCaps, true}));  // repeat while pending
  ASSERT_TRUE(inject_input(Key{kCaps, false}));
  EXPECT_EQ(injected(), (Records{vk_down(0x14), vk_up(0x14)}));
  EXPECT_TRUE(desk_->with_state([](auto& s) { return s.caps_lock; }));
  auto m = keyboard_lock_model_for_test();
  EXPECT_EQ(m.caps_state, 1);
  EXPECT_FALSE(m.caps_pending);
  // A new press after the release toggles again.
  ASSERT_TRUE(inject_input(Key{kCaps, true}));
  EXPECT_EQ(injected().size(), 4u);
  EXPECT_FALSE(desk_->with_state([](auto& s) { return s.caps_lock; }));
}

TEST_F(InjectorTest, LocalPressFlipsModelBeforeStateSync) {
  desk_->with_state([](auto& s) { s.caps_lock = true; });
  // First sync learns the real state: Caps on.
  ASSERT_TRUE(inject_input(StateSync{{}, {}, LockState{true, false, false}}));
  EXPECT_TRUE(injected().empty());
  // The local user presses Caps Lock once (the hook tracks it; the desktop toggles by itself).
  track_lock_key_press(kCaps, true);
  track_lock_key_press(kCaps, true);  // repeat counts once
  track_lock_key_press(kCaps, false);
  desk_->with_state([](auto& s) { s.caps_lock = false; });
  EXPECT_EQ(lock_key_tracker_word(0), 2u);
  ASSERT_TRUE(inject_input(StateSync{{}, {}, LockState{false, false, false}}));
  EXPECT_TRUE(injected().empty());
  EXPECT_EQ(keyboard_lock_model_for_test().caps_state, 0);
}

TEST_F(InjectorTest, StateSyncByPeerPlatform) {
  // Windows peer: every lock that differs, in the order Caps, Num, Scroll.
  ASSERT_TRUE(inject_input(StateSync{{}, {}, LockState{true, true, true}}));
  EXPECT_EQ(injected(), (Records{vk_down(0x14), vk_up(0x14), vk_down(0x90), vk_up(0x90), vk_down(0x91), vk_up(0x91)}));
  desk_->clear_injected();
  {
    PeerPlatformScope mac(kPlatformMacos);
    ASSERT_TRUE(inject_input(StateSync{{}, {}, LockState{false, false, false}}));
    EXPECT_EQ(injected(), (Records{vk_down(0x14), vk_up(0x14)}));  // only Caps follows a macOS peer
  }
  desk_->clear_injected();
  auto before = keyboard_lock_model_for_test();
  for (uint8_t p : {kPlatformLinux, kPlatformOther, kPlatformUnset}) {
    PeerPlatformScope peer(p);
    EXPECT_EQ(inject_input(StateSync{{}, {}, LockState{true, false, false}}).error(), InputError::unsupported());
  }
  EXPECT_EQ(keyboard_lock_model_for_test(), before);
  EXPECT_TRUE(injected().empty());
}

TEST_F(InjectorTest, StateSyncClearsPendingOfUnlistedLocks) {
  ASSERT_TRUE(inject_input(Key{kCaps, true}));
  ASSERT_TRUE(inject_input(Key{kNum, true}));
  ASSERT_TRUE(inject_input(StateSync{{kNum}, {}, std::nullopt}));
  auto m = keyboard_lock_model_for_test();
  EXPECT_FALSE(m.caps_pending);
  EXPECT_TRUE(m.num_pending);
  ASSERT_TRUE(reset_keyboard_lock_pending());
  EXPECT_FALSE(keyboard_lock_model_for_test().num_pending);
}

TEST_F(InjectorTest, PartialBatchResetsModelAndLogs) {
  ASSERT_TRUE(inject_input(Key{kScroll, true}));
  ASSERT_NE(keyboard_lock_model_for_test().caps_state, 2);
  desk_->with_state([](auto& s) {
    s.accept_limit = 1;
    s.send_error = 87;
  });
  EXPECT_EQ(inject_input(Key{kCaps, true}).error(), InputError::partial(1, 2));
  EXPECT_EQ(inject_input(Key{kCaps, true}).error().display(), "operating system accepted 1 of 2 input events");
  EXPECT_EQ(keyboard_lock_model_for_test(), KeyboardLockModel{});
  EXPECT_NE(app_log().find("event=keyboard_input_failed accepted=1 requested=2 error=87"), std::string::npos);
  desk_->with_state([](auto& s) { s.accept_limit = 0; });
  EXPECT_EQ(inject_input(PointerButton{MouseButton::Left, true}).error(), InputError::partial(0, 1));
}

TEST_F(InjectorTest, TrackerCountsPressesOfLockKeysOnly) {
  track_lock_key_press(HidKey{7, 0x04}, true);
  track_lock_key_press(kNum, false);  // a release without a press changes nothing
  EXPECT_EQ(lock_key_tracker_word(1), 0u);
  track_lock_key_press(WindowsScanKey{0x45, true}, true);  // Num Lock by scan code
  EXPECT_EQ(lock_key_tracker_word(1), 3u);
  track_lock_key_press(kNum, false);
  track_lock_key_press(kScroll, true);
  track_lock_key_press(kScroll, false);
  track_lock_key_press(kScroll, true);
  EXPECT_EQ(lock_key_tracker_word(1), 2u);
  EXPECT_EQ(lock_key_tracker_word(2), 5u);  // two presses, held
  EXPECT_EQ(lock_key_tracker_word(0), 0u);
  uint64_t calls = desk_->with_state([](auto& s) { return s.send_calls; });
  ASSERT_TRUE(send_keyboard_inputs({}));
  EXPECT_EQ(desk_->with_state([](auto& s) { return s.send_calls; }), calls);
}

TEST_F(InjectorTest, PoisonedKeyboardState) {
  poison_keyboard_state_for_test();
  EXPECT_EQ(inject_input(Key{HidKey{7, 4}, true}).error().display(), "native input event creation failed: keyboard state poisoned");
  EXPECT_EQ(reset_keyboard_lock_pending().error(), InputError::native("keyboard state poisoned"));
}

TEST_F(InjectorTest, ErrorTexts) {
  EXPECT_EQ(InputError::unsupported().display(), "input payload is not supported by this backend");
  EXPECT_EQ(InputError::permission_denied().display(), "platform input permission is not granted");
  EXPECT_EQ(InputError::partial(3, 4).display(), "operating system accepted 3 of 4 input events");
  EXPECT_EQ(InputError::native("x").display(), "native input event creation failed: x");
}

TEST(PeerPlatform, ThreadsStartUnsetAndScopesRestore) {
  EXPECT_EQ(injection_peer_platform(), kPlatformUnset);
  {
    PeerPlatformScope a(kPlatformMacos);
    {
      PeerPlatformScope b(kPlatformWindows);
      EXPECT_EQ(injection_peer_platform(), kPlatformWindows);
    }
    EXPECT_EQ(injection_peer_platform(), kPlatformMacos);
  }
  EXPECT_EQ(injection_peer_platform(), kPlatformUnset);
}

}  // namespace
}  // namespace danvelo::input
