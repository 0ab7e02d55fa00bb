#pragma once
// In-memory key protection for tests: the same contract as the real backend (blobs open only
// for the same simulated user and entropy, altered blobs fail), with failure injection.
#include <mutex>
#include <optional>
#include <string>

#include "platform/key_protection.h"

namespace danvelo::platform::sim {

class SimKeyProtection final : public KeyProtection {
 public:
  // Each simulated user (or machine) has its own key; the same name gives the same key.
  explicit SimKeyProtection(std::string user = "sim-user");

  base::Result<std::vector<uint8_t>> protect(std::span<const uint8_t> plain, std::string_view entropy,
                                             std::string_view description) override;
  base::Result<crypto::SecretBytes> unprotect(std::span<const uint8_t> blob, std::string_view entropy) override;
  std::string mechanism() const override { return "simulated key protection · current user"; }

  // Failure injection: when set, the next calls fail with this reason.
  void fail_protect(std::optional<std::string> reason);
  void fail_unprotect(std::optional<std::string> reason);

  int protect_calls() const;
  int unprotect_calls() const;
  std::string last_description() const;

 private:
  mutable std::mutex mutex_;
  crypto::SecretBytes key_;
  std::optional<std::string> protect_error_;
  std::optional<std::string> unprotect_error_;
  int protect_calls_ = 0;
  int unprotect_calls_ = 0;
  std::string last_description_;
};

}  // namespace danvelo::platform::sim
