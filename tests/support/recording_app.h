#pragma once
// An application handle that records events and exit requests.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/app_handle.h"

namespace danvelo::testing {

class RecordingEmitter : public base::EventEmitter {
 public:
  bool emit(std::string_view name, const base::json::Value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(name), payload);
    return true;
  }
  std::vector<std::pair<std::string, base::json::Value>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  size_t count(std::string_view name) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, base::json::Value>> events_;
};

class RecordingApp : public runtime::AppHandle {
 public:
  base::EventEmitter& events() override { return emitter; }
  void request_exit(int code) override { exit_code = code; }
  RecordingEmitter emitter;
  std::optional<int> exit_code;
};

}  // namespace danvelo::testing
