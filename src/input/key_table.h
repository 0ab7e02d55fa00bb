#pragma once
// The one key table: every row names one physical key as a HID usage, a Windows set-1 scan
// code (0xE0xx when extended), a Linux evdev code and a Windows virtual key (0 when none).
// Every lookup direction is generated from these rows.
#include <cstdint>
#include <span>

namespace danvelo::input {

struct KeyRow {
  uint16_t usage_page;
  uint16_t usage;
  uint16_t scan;   // make code, or 0xE000 | make code for an extended key
  uint16_t evdev;  // 0 when Linux has no code for it
  uint8_t vk;      // 0 when the key has no virtual key
};

std::span<const KeyRow> key_rows();

// Plain table lookups (no precedence rules); nullptr when no row matches.
const KeyRow* row_for_scan(uint16_t scan);  // scan as in KeyRow::scan
const KeyRow* row_for_usage(uint16_t usage_page, uint16_t usage);
const KeyRow* row_for_evdev(uint16_t evdev);
const KeyRow* row_for_vk(uint8_t vk);  // the first row with that virtual key

}  // namespace danvelo::input
