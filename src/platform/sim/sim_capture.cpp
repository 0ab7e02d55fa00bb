#include "platform/sim/sim_capture.h"

#include <stdexcept>

namespace danvelo::platform::sim {

class SimCaptureLoop final : public CaptureLoop {
 public:
  SimCaptureLoop(std::shared_ptr<SimCapture> owner, std::shared_ptr<SimCapture::LoopState> state)
      : owner_(std::move(owner)), state_(std::move(state)) {}

  ~SimCaptureLoop() override {
    std::lock_guard lock(owner_->mutex_);
    owner_->loops_.erase(state_->thread_id);
    state_->keyboard = state_->mouse = nullptr;
    owner_->cv_.notify_all();
  }

  base::Status create_raw_input_window() override {
    std::unique_lock lock(owner_->mutex_);
    if (owner_->faults_.hold_setup) owner_->cv_.wait(lock, [&] { return owner_->setup_released_; });
    if (owner_->faults_.create_window) return base::fail(*owner_->faults_.create_window);
    return {};
  }
  base::Status register_raw_input_devices() override {
    std::lock_guard lock(owner_->mutex_);
    if (owner_->faults_.register_devices) return base::fail(*owner_->faults_.register_devices);
    return {};
  }
  base::Status unregister_raw_input_devices() override {
    std::lock_guard lock(owner_->mutex_);
    if (owner_->faults_.unregister_devices) return base::fail(*owner_->faults_.unregister_devices);
    return {};
  }
  void destroy_raw_input_window() override {}
  uint64_t module_handle() override { return 0x140000000; }

  base::Result<uint64_t> install_keyboard_hook(CaptureHooks& hooks) override {
    std::lock_guard lock(owner_->mutex_);
    if (owner_->faults_.keyboard_hook) return base::fail(*owner_->faults_.keyboard_hook);
    state_->keyboard = &hooks;
    state_->keyboard_hooked = true;
    owner_->cv_.notify_all();
    return owner_->next_hook_++;
  }
  base::Result<uint64_t> install_mouse_hook(CaptureHooks& hooks) override {
    std::lock_guard lock(owner_->mutex_);
    if (owner_->faults_.mouse_hook) return base::fail(*owner_->faults_.mouse_hook);
    state_->mouse = &hooks;
    state_->mouse_hooked = true;
    owner_->cv_.notify_all();
    return owner_->next_hook_++;
  }
  void remove_hook(uint64_t) override {
    std::lock_guard lock(owner_->mutex_);
    state_->keyboard = state_->mouse = nullptr;
    state_->keyboard_hooked = state_->mouse_hooked = false;
  }

  LoopMessage get_message() override {
    std::unique_lock lock(owner_->mutex_);
    for (;;) {
      state_->waiting = true;
      owner_->cv_.notify_all();
      owner_->cv_.wait(lock, [&] { return state_->quit || state_->next < state_->items.size(); });
      state_->waiting = false;
      if (state_->next >= state_->items.size()) {
        state_->quit = false;
        return {LoopMessage::Kind::Quit, {}, 0};
      }
      SimCaptureItem item = state_->items[state_->next++];
      if (auto* k = std::get_if<KeyboardHookEvent>(&item)) {
        CaptureHooks* hooks = state_->keyboard;
        lock.unlock();
        HookVerdict v = hooks ? hooks->keyboard_hook(*k) : HookVerdict::Pass;
        lock.lock();
        record(v, *k);
        continue;
      }
      if (auto* m = std::get_if<MouseHookEvent>(&item)) {
        CaptureHooks* hooks = state_->mouse;
        lock.unlock();
        HookVerdict v = hooks ? hooks->mouse_hook(*m) : HookVerdict::Pass;
        lock.lock();
        record(v, *m);
        continue;
      }
      if (auto* r = std::get_if<RawInputReport>(&item)) {
        uint64_t h = state_->next_report++;
        state_->reports.emplace(h, *r);
        return {LoopMessage::Kind::RawInput, {}, h};
      }
      if (auto* f = std::get_if<SimRawReadFailure>(&item)) {
        uint64_t h = state_->next_report++;
        state_->reports.emplace(h, base::fail(f->error));
        return {LoopMessage::Kind::RawInput, {}, h};
      }
      if (auto* f = std::get_if<SimLoopFailure>(&item)) return {LoopMessage::Kind::Failed, f->error, 0};
      if (auto* f = std::get_if<SimSuppressionFailure>(&item)) {
        CaptureHooks* hooks = state_->keyboard;
        lock.unlock();
        if (hooks) hooks->suppression_failed(f->error);
        lock.lock();
        continue;
      }
      throw std::runtime_error("sim capture loop fault");
    }
  }

  base::Result<RawInputReport> read_raw_input(uint64_t handle) override {
    std::lock_guard lock(owner_->mutex_);
    auto it = state_->reports.find(handle);
    if (it == state_->reports.end()) return base::fail("failed to query current Raw Input size: The handle is invalid. (os error 6)");
    auto r = std::move(it->second);
    state_->reports.erase(it);
    return r;
  }

 private:
  template <class E>
  void record(HookVerdict v, const E& e) {
    if (v == HookVerdict::Pass) owner_->passed_.push_back(e);
    else ++owner_->swallowed_;
  }

  std::shared_ptr<SimCapture> owner_;
  std::shared_ptr<SimCapture::LoopState> state_;
};

uint32_t SimCapture::current_thread_id() {
  std::lock_guard lock(mutex_);
  auto [it, fresh] = thread_ids_.try_emplace(std::this_thread::get_id(), next_thread_id_);
  if (fresh) ++next_thread_id_;
  return it->second;
}

std::unique_ptr<CaptureLoop> SimCapture::create_loop() {
  uint32_t id = current_thread_id();
  auto state = std::make_shared<LoopState>();
  state->thread_id = id;
  {
    std::lock_guard lock(mutex_);
    loops_[id] = state;
    newest_ = state;
    newest_id_ = id;
  }
  return std::make_unique<SimCaptureLoop>(shared_from_this(), state);
}

base::Status SimCapture::post_quit(uint32_t thread_id) {
  std::lock_guard lock(mutex_);
  if (faults_.post_quit) return base::fail(*faults_.post_quit);
  auto it = loops_.find(thread_id);
  if (it == loops_.end()) return base::fail("Invalid thread identifier. (os error 1444)");
  it->second->quit = true;
  cv_.notify_all();
  return {};
}

void SimCapture::suppression_changed(bool suppressed) {
  std::lock_guard lock(mutex_);
  suppressed_ = suppressed;
}

void SimCapture::confinement_changed(std::optional<PixelRect> rect) {
  std::lock_guard lock(mutex_);
  confinement_ = rect;
}

void SimCapture::release_setup() {
  std::lock_guard lock(mutex_);
  setup_released_ = true;
  cv_.notify_all();
}

bool SimCapture::send(SimCaptureItem item) { return send_all({std::move(item)}); }

bool SimCapture::send_all(const std::vector<SimCaptureItem>& items) {
  std::lock_guard lock(mutex_);
  if (!newest_ || !loops_.contains(newest_id_)) return false;
  for (const auto& i : items) newest_->items.push_back(i);
  cv_.notify_all();
  return true;
}

bool SimCapture::wait_idle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return !newest_ || !loops_.contains(newest_id_) || (newest_->waiting && newest_->next >= newest_->items.size());
  });
}

bool SimCapture::wait_hooked(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] {
    return newest_ && loops_.contains(newest_id_) && newest_->keyboard_hooked && newest_->mouse_hooked && newest_->waiting;
  });
}

std::vector<SimPassed> SimCapture::passed() {
  std::lock_guard lock(mutex_);
  return passed_;
}

void SimCapture::clear_passed() {
  std::lock_guard lock(mutex_);
  passed_.clear();
  swallowed_ = 0;
}

bool SimCapture::suppressed() {
  std::lock_guard lock(mutex_);
  return suppressed_;
}

std::optional<PixelRect> SimCapture::confinement() {
  std::lock_guard lock(mutex_);
  return confinement_;
}

uint64_t SimCapture::swallowed() {
  std::lock_guard lock(mutex_);
  return swallowed_;
}

size_t SimCapture::live_loops() {
  std::lock_guard lock(mutex_);
  return loops_.size();
}

uint32_t SimCapture::last_loop_thread_id() {
  std::lock_guard lock(mutex_);
  return newest_id_;
}

std::shared_ptr<SimCapture> install_sim_capture() {
  auto sim = std::make_shared<SimCapture>();
  install_capture_backend(sim);
  return sim;
}

}  // namespace danvelo::platform::sim
