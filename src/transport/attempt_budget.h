#pragma once
// The budget of connection attempts that have not yet proven who they are: a full budget makes
// room for a newcomer by evicting a held attempt instead of refusing it. An attempt whose source
// address a trusted device vouches for is never evicted by one from an address that nobody
// vouches for, so any number of silent attempts from other addresses cannot keep it out.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/async.h"
#include "base/async_sync.h"

namespace danvelo::transport {

// How far the source address of an incoming attempt is vouched for, weakest first.
enum class SourceStanding : uint8_t {
  Stranger = 0,   // nothing known of the address
  Announced = 1,  // named by an announcement that carries a trusted device's id
  Proven = 2,     // a trusted device authenticated from it
};
std::string_view standing_log_name(SourceStanding s);  // "stranger", "announced", "proven"

// Set once when an unproven attempt is evicted; the attempt's handshake waits on it and gives up.
class AttemptEviction {
 public:
  void evict() {
    if (!evicted_.exchange(true)) notify_.notify_one();
  }
  bool evicted() const { return evicted_.load(); }
  // Resolves once evicted; also when the wait is cancelled.
  base::Task<void> wait();

 private:
  std::atomic<bool> evicted_{false};
  base::Notify notify_;
};

// One held attempt as the budget sees it; `order` grows with every admission.
struct HeldAttempt {
  SourceStanding standing = SourceStanding::Stranger;
  uint64_t order = 0;
};

// The attempt a newcomer of `standing` evicts from a full budget: the one of lowest standing,
// the oldest among those, but never one that stands above the newcomer. None when every held
// attempt stands above it (or none is held).
std::optional<size_t> attempt_to_evict(std::span<const HeldAttempt> held, SourceStanding standing);

}  // namespace danvelo::transport
