#include "input/key_mapping.h"

#include "input/key_table.h"

namespace danvelo::input {
namespace {

WindowsScanKey scan_of(uint16_t code) { return WindowsScanKey{static_cast<uint16_t>(code & 0xFF), (code >> 8) == 0xE0}; }

// Consumer usages that inject as extended scan codes ahead of the table.
std::optional<uint16_t> consumer_scan(uint16_t usage) {
  switch (usage) {
    case 0xB5: return 0xE019;
    case 0xB6: return 0xE010;
    case 0xB7: return 0xE024;
    case 0xCD: return 0xE022;
    case 0xE2: return 0xE020;
    case 0xE9: return 0xE030;
    case 0xEA: return 0xE02E;
    default: return std::nullopt;
  }
}

// Extended scan codes read as consumer keys ahead of the table.
std::optional<uint16_t> consumer_usage(uint16_t scan) {
  switch (scan) {
    case 0x10: return 0xB6;
    case 0x19: return 0xB5;
    case 0x20: return 0xE2;
    case 0x22: return 0xCD;
    case 0x24: return 0xB7;
    case 0x2E: return 0xEA;
    case 0x30: return 0xE9;
    default: return std::nullopt;
  }
}

uint16_t mac_swap(uint16_t usage) {
  switch (usage) {
    case 0xE0: return 0xE3;
    case 0xE3: return 0xE0;
    case 0xE4: return 0xE7;
    case 0xE7: return 0xE4;
    default: return usage;
  }
}

std::optional<WindowsScanKey> hid_to_scan(const HidKey& h) {
  if (h.usage_page == 7) {
    if (h.usage == kUsageNumLock) return WindowsScanKey{0x45, false};
    if (h.usage == kUsagePause) return std::nullopt;
  }
  if (h.usage_page == 12)
    if (auto c = consumer_scan(h.usage)) return scan_of(*c);
  const KeyRow* row = row_for_usage(h.usage_page, h.usage);
  if (!row) return std::nullopt;
  return scan_of(row->scan);
}

}  // namespace

std::optional<HidKey> windows_scan_to_key(uint16_t scan_code, bool extended) {
  switch (scan_code) {
    case 0x2A:
      if (!extended) return HidKey{7, 0xE1};
      break;
    case 0x36: return HidKey{7, 0xE5};
    case 0x3A: return HidKey{7, kUsageCapsLock};
    case 0x45: return HidKey{7, kUsageNumLock};
    case 0x46: return HidKey{7, kUsageScrollLock};
    default: break;
  }
  if (extended)
    if (auto c = consumer_usage(scan_code)) return HidKey{12, *c};
  uint16_t lookup = extended ? static_cast<uint16_t>(scan_code | 0xE000) : scan_code;
  const KeyRow* row = row_for_scan(lookup);
  if (!row) return std::nullopt;
  if (row_for_usage(7, row->usage) == row) return HidKey{7, row->usage};
  if (row_for_usage(12, row->usage) == row) return HidKey{12, row->usage};
  return std::nullopt;
}

std::optional<WindowsScanKey> key_to_windows_scan(const KeyboardKey& key) {
  if (const auto* s = std::get_if<WindowsScanKey>(&key)) return *s;
  return hid_to_scan(std::get<HidKey>(key));
}

std::optional<HidKey> key_to_hid(const KeyboardKey& key) {
  if (const auto* h = std::get_if<HidKey>(&key)) {
    if ((h->usage_page == 7 || h->usage_page == 12) && h->usage != 0) return *h;
    return std::nullopt;
  }
  const auto& s = std::get<WindowsScanKey>(key);
  return windows_scan_to_key(s.scan_code, s.extended);
}

bool is_keyboard_usage(const KeyboardKey& key, uint16_t usage) {
  auto h = key_to_hid(key);
  return h && h->usage_page == 7 && h->usage == usage;
}

std::optional<WindowsScanKey> key_to_injection_scan(const KeyboardKey& key, uint8_t peer_platform) {
  if (peer_platform != kPlatformWindows && peer_platform != kPlatformMacos) return std::nullopt;
  auto hid = key_to_hid(key);
  if (hid && hid->usage_page == 7 && hid->usage == kUsagePause) return WindowsScanKey{0x45, false};
  if (peer_platform == kPlatformWindows) return key_to_windows_scan(key);
  if (!hid) return std::nullopt;
  HidKey k = *hid;
  if (k.usage_page == 7) k.usage = mac_swap(k.usage);
  return hid_to_scan(k);
}

}  // namespace danvelo::input
