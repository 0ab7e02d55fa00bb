#pragma once
// Held by the owners of the sharing service's managed state and by interop validation: when
// dropped it marks the sharing service as stopping and forces remote control off.
#include <functional>
#include <memory>
#include <utility>

#include "input/capture_service.h"

namespace danvelo::input {

class CaptureGuard {
 public:
  // `mark_stopping` sets the sharing service's stopping flag.
  CaptureGuard(std::shared_ptr<void> sharing, std::function<void()> mark_stopping)
      : sharing_(std::move(sharing)), mark_stopping_(std::move(mark_stopping)) {}
  ~CaptureGuard() {
    if (mark_stopping_) mark_stopping_();
    capture_force_disable_remote_control();
    sharing_.reset();
  }
  CaptureGuard(const CaptureGuard&) = delete;
  CaptureGuard& operator=(const CaptureGuard&) = delete;

 private:
  std::shared_ptr<void> sharing_;
  std::function<void()> mark_stopping_;
};

}  // namespace danvelo::input
