#include "input/key_mapping.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "input/key_table.h"

namespace danvelo::input {
namespace {

using Scan = WindowsScanKey;

TEST(KeyTable, HasEveryRowOnceInEachDirection) {
  auto rows = key_rows();
  EXPECT_EQ(rows.size(), 157u);
  std::set<uint16_t> scans, evdevs;
  std::set<std::pair<uint16_t, uint16_t>> usages;
  for (const auto& r : rows) {
    EXPECT_TRUE(scans.insert(r.scan).second) << std::hex << r.scan;
    EXPECT_TRUE(usages.insert({r.usage_page, r.usage}).second) << r.usage_page << "/" << std::hex << r.usage;
    if (r.evdev) {
      EXPECT_TRUE(evdevs.insert(r.evdev).second) << r.evdev;
    }
    EXPECT_EQ(row_for_scan(r.scan), &r);
    EXPECT_EQ(row_for_usage(r.usage_page, r.usage), &r);
    if (r.evdev) {
      EXPECT_EQ(row_for_evdev(r.evdev), &r);
    }
  }
  // Keys 0x01..0x53 that are not extended carry their scan code as evdev code.
  for (const auto& r : rows)
    if (r.scan >= 0x01 && r.scan <= 0x53 && r.usage != kUsagePause) {
      EXPECT_EQ(r.evdev, r.scan) << std::hex << r.scan;
    }
  EXPECT_EQ(row_for_vk(0x0D)->usage, 0x28);  // Enter before keypad Enter
}

TEST(KeyMapping, ScanToKey) {
  struct Case {
    uint16_t scan;
    bool ext;
    std::optional<HidKey> want;
  };
  const Case cases[] = {
      {0x2A, false, HidKey{7, 0xE1}}, {0x2A, true, std::nullopt},  {0x45, false, HidKey{7, 0x53}},
      {0x45, true, HidKey{7, 0x53}},  {0x36, true, HidKey{7, 0xE5}}, {0x37, false, HidKey{7, 0x55}},
      {0x37, true, HidKey{7, 0x46}},  {0x20, true, HidKey{12, 0xE2}}, {0x5F, true, std::nullopt},
      {0x63, true, std::nullopt},     {0x00, false, std::nullopt},   {0x011C, false, std::nullopt},
      {0xE01C, false, HidKey{7, 0x58}}, {0x1C, true, HidKey{7, 0x58}}, {0x1E, false, HidKey{7, 0x04}},
      {0x19, true, HidKey{12, 0xB5}}, {0x6D, true, HidKey{12, 0x183}}, {0x46, true, HidKey{7, 0x47}},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_scan_to_key(c.scan, c.ext), c.want) << std::hex << c.scan << " " << c.ext;
}

TEST(KeyMapping, KeyToScanAndHid) {
  EXPECT_EQ(key_to_windows_scan(HidKey{7, 0x53}), (Scan{0x45, false}));
  EXPECT_EQ(key_to_windows_scan(HidKey{7, 0x48}), std::nullopt);
  EXPECT_EQ(key_to_windows_scan(HidKey{7, 0x7F}), (Scan{0x20, true}));
  EXPECT_EQ(key_to_windows_scan(HidKey{12, 0xE9}), (Scan{0x30, true}));
  EXPECT_EQ(key_to_windows_scan(HidKey{1, 0x82}), (Scan{0x5F, true}));
  EXPECT_EQ(key_to_windows_scan(HidKey{7, 0x32}), std::nullopt);
  EXPECT_EQ(key_to_windows_scan(Scan{0x1234, false}), (Scan{0x1234, false}));
  // A keyboard-page mute comes back as the consumer mute after a round trip.
  auto scan = key_to_windows_scan(HidKey{7, 0x7F});
  EXPECT_EQ(windows_scan_to_key(scan->scan_code, scan->extended), (HidKey{12, 0xE2}));

  EXPECT_EQ(key_to_hid(HidKey{7, 0}), std::nullopt);
  EXPECT_EQ(key_to_hid(HidKey{1, 0x82}), std::nullopt);
  EXPECT_EQ(key_to_hid(HidKey{12, 999}), (HidKey{12, 999}));
  EXPECT_EQ(key_to_hid(Scan{0x3A, false}), (HidKey{7, 0x39}));
}

TEST(KeyMapping, InjectionScanByPlatform) {
  struct Case {
    KeyboardKey key;
    uint8_t platform;
    std::optional<Scan> want;
  };
  const Case cases[] = {
      {HidKey{7, 0x48}, kPlatformWindows, Scan{0x45, false}},
      {HidKey{7, 0x48}, kPlatformMacos, Scan{0x45, false}},
      {HidKey{7, 0xE3}, kPlatformMacos, Scan{0x1D, false}},
      {Scan{0x1D, false}, kPlatformMacos, Scan{0x5B, true}},
      {HidKey{7, 0xE1}, kPlatformMacos, Scan{0x2A, false}},
      {HidKey{7, 0xE7}, kPlatformMacos, Scan{0x1D, true}},
      {HidKey{7, 0xE3}, kPlatformWindows, Scan{0x5B, true}},
      {Scan{0x1234, false}, kPlatformWindows, Scan{0x1234, false}},
      {Scan{0x1234, false}, kPlatformMacos, std::nullopt},
      {HidKey{1, 0x82}, kPlatformWindows, Scan{0x5F, true}},
      {HidKey{1, 0x82}, kPlatformMacos, std::nullopt},
      {HidKey{7, 0x04}, kPlatformLinux, std::nullopt},
      {HidKey{7, 0x04}, kPlatformOther, std::nullopt},
      {HidKey{7, 0x04}, kPlatformUnset, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(key_to_injection_scan(c.key, c.platform), c.want) << key_text(c.key) << " p" << int(c.platform);
}

TEST(InputEvent, KeyTextAndOrder) {
  EXPECT_EQ(key_text(Scan{28, true}), "WindowsScan { scan_code: 28, extended: true }");
  EXPECT_EQ(key_text(HidKey{7, 4}), "Hid { usage_page: 7, usage: 4 }");
  std::set<KeyboardKey> keys{HidKey{7, 4}, Scan{0x1C, true}, Scan{0x1C, false}};
  std::vector<KeyboardKey> sorted(keys.begin(), keys.end());
  EXPECT_EQ(sorted, (std::vector<KeyboardKey>{Scan{0x1C, false}, Scan{0x1C, true}, HidKey{7, 4}}));
}

}  // namespace
}  // namespace danvelo::input
