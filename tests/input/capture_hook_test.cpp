#include "input/capture_hook.h"

#include "input/capture_fixture.h"
#include "input/injector.h"
#include "input/key_mapping.h"
#include "input/pointer_motion.h"

namespace danvelo::input::testing {
namespace {

using namespace platform;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class HookTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    auto [tx, rx] = make_capture_queue();
    capture_shared().event_sender.store(std::move(tx));
    rx_ = std::move(rx);
  }
  std::vector<InputPayload> pushed() {
    std::vector<InputPayload> out;
    InputPayload p;
    while (rx_->receive_until(std::chrono::steady_clock::now(), p) == ReceiveOutcome::Received) out.push_back(p);
    return out;
  }
  void suppress(bool on) {
    capture_shared().remote_control_active.store(on);
    update_suppression();
  }
  std::unique_ptr<CaptureReceiver> rx_;
};

TEST(CaptureKeyIdentity, FollowsTheScanCodeAndVirtualKeyRules) {
  struct Case {
    uint16_t scan;
    uint32_t vk;
    bool ext, e1;
    std::optional<KeyboardKey> key;
  };
  const Case cases[] = {
      {0x1E, 0x41, false, false, HidKey{7, 0x04}},
      {0x00, 0x41, false, false, HidKey{7, 0x04}},           // scan looked up from the virtual key
      {0x2A, 0xA0, false, false, HidKey{7, 0xE1}},           // left shift
      {0x2A, 0xA0, true, false, std::nullopt},               // the fake shift of extended keys
      {0xE02A, 0xFF, false, false, std::nullopt},
      {0x1C, 0x0D, true, false, HidKey{7, 0x58}},            // keypad Enter
      {0x45, 0x13, false, true, HidKey{7, kUsagePause}},     // Pause by its E1 sequence
      {0x45, 0x00, false, true, HidKey{7, kUsagePause}},
      {0xE11D, 0x13, false, false, std::nullopt},            // the E1 prefix byte alone
      {0x1D, 0x13, false, true, std::nullopt},
      {0x00, 0x13, false, false, HidKey{7, kUsagePause}},    // Pause by its virtual key
      {0x45, 0x90, true, false, HidKey{7, kUsageNumLock}},
      {0x37, 0x2C, true, false, HidKey{7, 0x46}},            // Print Screen
      {0x7F, 0x00, true, false, WindowsScanKey{0x7F, true}},  // unknown to the key table
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.scan << " vk " << c.vk << " ext " << c.ext << " e1 " << c.e1);
    EXPECT_EQ(capture_key_identity(c.scan, c.vk, c.ext, c.e1), c.key);
  }
}

TEST_F(HookTest, KeyboardHookSwallowsAndPushesOnlyWhileSuppressed) {
  KeyboardHookEvent a{kWmKeyDown, 0x41, 0x1E, 0, 0};
  EXPECT_EQ(keyboard_hook_proc(a), HookVerdict::Pass);
  EXPECT_TRUE(pushed().empty());

  suppress(true);
  EXPECT_EQ(keyboard_hook_proc(a), HookVerdict::Swallow);
  EXPECT_EQ(keyboard_hook_proc({kWmSysKeyUp, 0x41, 0x1E, 0, 0}), HookVerdict::Swallow);
  EXPECT_EQ(keyboard_hook_proc({kWmKeyDown, 0xA0, 0x2A, kLlkhfExtended, 0}), HookVerdict::Swallow);  // no key, no push
  EXPECT_THAT(pushed(), ElementsAre(InputPayload{Key{HidKey{7, 0x04}, true}}, InputPayload{Key{HidKey{7, 0x04}, false}}));

  // Our own injections pass untouched and unlogged; other messages pass.
  std::string before = app_log();
  EXPECT_EQ(keyboard_hook_proc({kWmKeyDown, 0x41, 0x1E, kLlkhfInjected, kInjectionTag}), HookVerdict::Pass);
  EXPECT_EQ(keyboard_hook_proc({0x0102, 0x41, 0x1E, 0, 0}), HookVerdict::Pass);
  EXPECT_TRUE(pushed().empty());
  EXPECT_EQ(app_log(), before);

  // Keystrokes another program injected without our tag are captured like real ones.
  EXPECT_EQ(keyboard_hook_proc({kWmKeyDown, 0x41, 0x1E, kLlkhfInjected, 0}), HookVerdict::Swallow);
  EXPECT_EQ(pushed().size(), 1u);

  // Counted (not our own, not other messages), never logged on the way.
  EXPECT_EQ(capture_shared().key_counts.kbd_hook.load(), 5u);
  std::string log = app_log();
  EXPECT_THAT(log, Not(HasSubstr("kbd_hook")));
  EXPECT_THAT(log, Not(HasSubstr("0x41")));
  EXPECT_THAT(log, Not(HasSubstr("0x1e")));
}

TEST_F(HookTest, LockKeysAreTrackedOnlyWhileInputPasses) {
  keyboard_hook_proc({kWmKeyDown, 0x14, 0x3A, 0, 0});
  keyboard_hook_proc({kWmKeyDown, 0x14, 0x3A, 0, 0});  // repeat
  EXPECT_EQ(lock_key_tracker_word(0), 3u);
  suppress(true);  // clears the held bit
  EXPECT_EQ(lock_key_tracker_word(0), 2u);
  keyboard_hook_proc({kWmKeyUp, 0x14, 0x3A, 0, 0});
  keyboard_hook_proc({kWmKeyDown, 0x14, 0x3A, 0, 0});
  handle_raw_keyboard({0x3A, 0, 0x14, 0});
  EXPECT_EQ(lock_key_tracker_word(0), 2u);
  suppress(false);
  handle_raw_keyboard({0x45, kRiKeyE0, 0x90, 0});
  EXPECT_EQ(lock_key_tracker_word(1), 3u);
}

TEST_F(HookTest, MouseHookCountsPhysicalMovesAndSwallowsOnlyRealInput) {
  uint64_t moves = physical_move_counter().load();
  EXPECT_EQ(mouse_hook_proc({kWmMouseMove, {1, 1}, 0, 0, 0}), HookVerdict::Pass);
  EXPECT_EQ(mouse_hook_proc({kWmMouseMove, {1, 1}, 0, kLlmhfInjected, kInjectionTag}), HookVerdict::Pass);
  suppress(true);
  EXPECT_EQ(mouse_hook_proc({kWmMouseMove, {1, 1}, 0, 0, 0}), HookVerdict::Swallow);
  EXPECT_EQ(mouse_hook_proc({kWmLButtonDown, {1, 1}, 0, 0, 0}), HookVerdict::Swallow);
  EXPECT_EQ(mouse_hook_proc({kWmMouseWheel, {1, 1}, 120u << 16, 0, 0}), HookVerdict::Swallow);
  EXPECT_EQ(mouse_hook_proc({kWmMouseMove, {1, 1}, 0, kLlmhfInjected, 0}), HookVerdict::Pass);  // another program's
  EXPECT_EQ(mouse_hook_proc({kWmLButtonDown, {1, 1}, 0, kLlmhfInjected, kInjectionTag}), HookVerdict::Pass);
  EXPECT_EQ(physical_move_counter().load() - moves, 3u);
  EXPECT_TRUE(pushed().empty());
}

TEST_F(HookTest, RawKeyboardReports) {
  EXPECT_EQ(handle_raw_keyboard({0x1E, 0, 0x41, kInjectionTag}), 0u);
  EXPECT_EQ(handle_raw_keyboard({0xFF, 0, 0xFF, 0}), 0u);
  EXPECT_EQ(handle_raw_keyboard({0x2A, kRiKeyE0, 0xA0, 0}), 0u);  // fake shift
  EXPECT_EQ(handle_raw_keyboard({0x1D, kRiKeyE1, 0x13, 0}), 0u);
  EXPECT_EQ(handle_raw_keyboard({0x45, kRiKeyE1, 0x13, 0}), 1u);
  EXPECT_EQ(handle_raw_keyboard({0x1C, kRiKeyE0 | kRiKeyBreak, 0x0D, 0}), 1u);
  EXPECT_THAT(pushed(), ElementsAre(InputPayload{Key{HidKey{7, kUsagePause}, true}}, InputPayload{Key{HidKey{7, 0x58}, false}}));
  EXPECT_EQ(capture_shared().key_counts.raw_key.load(), 2u);  // counted, not logged
  EXPECT_THAT(app_log(), Not(HasSubstr("raw_key")));
}

TEST_F(HookTest, RawMouseReportsInFlagOrder) {
  struct Case {
    RawMouseReport report;
    std::vector<InputPayload> events;
  };
  const Case cases[] = {
      {{0, kRiMouseLeftDown | kRiMouseWheel, 120, 3, -2, 0},
       {PointerMove{3, -2}, PointerButton{MouseButton::Left, true}, Wheel{0, 120}}},
      {{0, kRiMouseWheel, 0, 0, 0, 0}, {}},
      {{0, kRiMouseHWheel, static_cast<uint16_t>(-120), 0, 0, 0}, {Wheel{-120, 0}}},
      {{0, kRiMouseWheel | kRiMouseHWheel, 240, 0, 0, 0}, {Wheel{240, 240}}},
      {{kMouseMoveAbsolute, kRiMouseRightDown, 0, 30000, 30000, 0}, {PointerButton{MouseButton::Right, true}}},
      {{0, 0x03FF, 0, 0, 0, 0},
       {PointerButton{MouseButton::Left, true}, PointerButton{MouseButton::Left, false}, PointerButton{MouseButton::Right, true},
        PointerButton{MouseButton::Right, false}, PointerButton{MouseButton::Middle, true},
        PointerButton{MouseButton::Middle, false}, PointerButton{MouseButton::Back, true},
        PointerButton{MouseButton::Back, false}, PointerButton{MouseButton::Forward, true},
        PointerButton{MouseButton::Forward, false}}},
      {{0, kRiMouseLeftDown, 0, 5, 5, kInjectionTag}, {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(handle_raw_mouse(cases[i].report), cases[i].events.size());
    EXPECT_EQ(pushed(), cases[i].events);
  }
}

}  // namespace
}  // namespace danvelo::input::testing
