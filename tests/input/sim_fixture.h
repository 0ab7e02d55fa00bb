#pragma once
// A sim desktop and fresh injector state for each test, logs in a temporary folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <memory>

#include "diagnostics/log.h"
#include "input/injector.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_platform.h"

namespace danvelo::input {
inline void PrintTo(const InputError& e, std::ostream* os) { *os << e.display(); }
}  // namespace danvelo::input

namespace danvelo::input::testing {

class SimDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_dir_ = std::filesystem::temp_directory_path() / ("dv-input-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(log_dir_);
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", log_dir_.string());
    diagnostics::reset_logging_for_test();
    desk_ = platform::sim::install_sim_desktop();
    reset_injector_state_for_test();
  }
  void TearDown() override {
    platform::reset_desktop();
    reset_injector_state_for_test();
    diagnostics::reset_logging_for_test();
    platform::reset();
    std::filesystem::remove_all(log_dir_);
  }

  std::vector<platform::InputRecord> injected() { return desk_->injected(); }
  std::string app_log() {
    std::ifstream in(log_dir_ / "app" / "app.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path log_dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<platform::sim::SimDesktop> desk_;
};

inline platform::InputRecord vk_down(uint8_t vk) { return platform::KeyboardInput{vk, 0, 0, 0, platform::kInjectionTag}; }
inline platform::InputRecord vk_up(uint8_t vk) { return platform::KeyboardInput{vk, 0, platform::kKeyUp, 0, platform::kInjectionTag}; }
inline platform::InputRecord scan_rec(uint16_t scan, uint32_t flags) {
  return platform::KeyboardInput{0, scan, platform::kKeyScanCode | flags, 0, platform::kInjectionTag};
}
inline platform::InputRecord mouse_rec(uint32_t flags, uint32_t data = 0, int32_t dx = 0, int32_t dy = 0) {
  return platform::MouseInput{dx, dy, data, flags, 0, platform::kInjectionTag};
}

}  // namespace danvelo::input::testing
