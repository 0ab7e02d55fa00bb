#pragma once
// The user's switch that forbids flash connect (pairing by this computer's device code
// without a confirmation here), kept in disallow_flash.json as a bare JSON boolean.
#include <filesystem>

#include "base/result.h"

namespace danvelo::pairing {

inline constexpr const char* kDisallowFlashFile = "disallow_flash.json";

// Loads the stored value and remembers the file (the first restore wins). Without a usable
// file flash connect stays forbidden until the user allows it.
void restore_disallow_flash(const std::filesystem::path& app_data_dir);

// Sets, stores and logs the flag. When the file cannot be written: forbidding still holds for
// this run ("ERR_SETTING_UNTIL_RESTART: ..."), allowing does not take effect
// ("ERR_SETTING_NOT_SAVED: ...").
base::Status set_disallow_flash_flag(bool disallowed);

bool disallow_flash();

// Test hook: back to the state before any restore.
void reset_flash_setting_for_test();

}  // namespace danvelo::pairing
