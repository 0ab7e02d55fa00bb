#include "platform/capture.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace danvelo::platform {
namespace {

constexpr const char* kUnavailable = "input capture is not available on this system (os error 95)";

class UnavailableLoop final : public CaptureLoop {
 public:
  base::Status create_raw_input_window() override { return base::fail(kUnavailable); }
  base::Status register_raw_input_devices() override { return base::fail(kUnavailable); }
  base::Status unregister_raw_input_devices() override { return {}; }
  void destroy_raw_input_window() override {}
  uint64_t module_handle() override { return 0; }
  base::Result<uint64_t> install_keyboard_hook(CaptureHooks&) override { return base::fail(kUnavailable); }
  base::Result<uint64_t> install_mouse_hook(CaptureHooks&) override { return base::fail(kUnavailable); }
  void remove_hook(uint64_t) override {}
  LoopMessage get_message() override { return {LoopMessage::Kind::Failed, kUnavailable, 0}; }
  base::Result<RawInputReport> read_raw_input(uint64_t) override { return base::fail(kUnavailable); }
};

class UnavailableBackend final : public CaptureBackend {
 public:
  uint32_t current_thread_id() override { return static_cast<uint32_t>(::syscall(SYS_gettid)); }
  std::unique_ptr<CaptureLoop> create_loop() override { return std::make_unique<UnavailableLoop>(); }
  base::Status post_quit(uint32_t) override { return base::fail(kUnavailable); }
  void suppression_changed(bool) override {}
  void confinement_changed(std::optional<PixelRect>) override {}
};

std::mutex g_mutex;
std::shared_ptr<CaptureBackend>& slot() {
  static std::shared_ptr<CaptureBackend> backend = std::make_shared<UnavailableBackend>();
  return backend;
}

}  // namespace

std::shared_ptr<CaptureBackend> capture_backend() {
  std::lock_guard lock(g_mutex);
  return slot();
}

void install_capture_backend(std::shared_ptr<CaptureBackend> backend) {
  std::lock_guard lock(g_mutex);
  slot() = backend ? std::move(backend) : std::make_shared<UnavailableBackend>();
}

void reset_capture_backend() { install_capture_backend(nullptr); }

}  // namespace danvelo::platform
