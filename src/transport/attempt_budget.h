#pragma once
// The budget of connection attempts that have not yet proven who they are. A full budget makes
// room for a newcomer by evicting a held attempt instead of refusing it, by standing: what a host
// that never proves anything can copy (a device id in an announcement) buys nothing, and a source
// whose earlier attempt here ended unproven ranks below one never seen, so any number of silent
// or churning attempts from other addresses cannot evict a newcomer before its proof is done.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/async_sync.h"

namespace danvelo::transport {

// How far the source address of an incoming attempt is vouched for, weakest first.
enum class SourceStanding : uint8_t {
  Churned = 0,    // an earlier attempt from it ended without proving an identity
  Stranger = 1,   // nothing known of the address
  Announced = 2,  // named by an announcement under a discovery id a trusted device was reached at
  Proven = 3,     // a trusted device authenticated from it
};
std::string_view standing_log_name(SourceStanding s);  // "churned", "stranger", "announced", "proven"

// An attempt that is not churned is kept from newcomers of its own standing this long after its
// admission: time enough for a peer to finish its handshake and proof.
inline constexpr std::chrono::milliseconds kAttemptGrace{2'000};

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
  uint64_t admitted_millis = 0;
  std::string device_id;  // the trusted device that vouches for the source (Announced, Proven)
};

// The attempt a newcomer of `standing` evicts from a full budget at `now_millis`: of those that
// stand below it, or at its standing and are churned or past kAttemptGrace, the one of lowest
// standing, the oldest among those. None when no held attempt qualifies.
std::optional<size_t> attempt_to_evict(std::span<const HeldAttempt> held, SourceStanding standing, uint64_t now_millis);

}  // namespace danvelo::transport
