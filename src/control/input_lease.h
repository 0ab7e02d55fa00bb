#pragma once
// The controlled side's input lease: one process-wide registry naming the single holder, and per
// session a lease state with its epoch, expiry, renewal sequence and the model of what the remote
// side holds pressed. Remote input is injected only for the holder, under its epoch, while the
// lease is active and unexpired.
//
// Lock order: the registry lock, then the lease lock (ranks LeaseRegistry, LeaseState); the
// injector's own locks are taken inside while both are held.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "control/control_clock.h"
#include "input/injector.h"
#include "input/input_event.h"
#include "input/input_stream.h"

namespace danvelo::control {

inline constexpr std::chrono::seconds kInputLeaseDuration{3};

// A failure of a lease operation: a protocol error carrying a lease code, or an injection error
// carrying the injector's text.
struct LeaseError {
  enum class Kind : uint8_t { Protocol, Injection };
  Kind kind = Kind::Protocol;
  std::string text;
  // "ERR_TRANSPORT_CONTROL_FRAME: {}" or "ERR_TRANSPORT_INJECTION: {}".
  std::string display() const;
  bool operator==(const LeaseError&) const = default;
};

template <class T = void>
using LeaseResult = std::expected<T, LeaseError>;

inline constexpr const char* kLeaseConflict = "ERR_TRANSPORT_LEASE_CONFLICT";
inline constexpr const char* kLeaseExpired = "ERR_TRANSPORT_LEASE_EXPIRED";
inline constexpr const char* kKeyboardPlatformUnknown = "ERR_TRANSPORT_KEYBOARD_PLATFORM_UNKNOWN";

struct InputLeaseRegistryFields {
  bool held = false;
  uint64_t holder_id = 0;
  uint64_t holder_epoch = 0;
};

// The one registry of the process (tests may make their own).
class InputLeaseRegistry {
 public:
  base::PoisonableMutex<InputLeaseRegistryFields>& fields() { return fields_; }
  InputLeaseRegistryFields snapshot() { return *fields_.lock_ignoring_poison(); }
  void reset_for_test();

 private:
  base::PoisonableMutex<InputLeaseRegistryFields> fields_;
};

InputLeaseRegistry& process_input_lease_registry();

struct InputLeaseFields {
  uint64_t epoch = 0;  // 0: no lease
  std::optional<base::Instant> expiry;
  uint64_t last_renewal_seq = 0;
  bool handoff_complete = false;
  bool closed = false;  // set by close_input_lease; no later acquire succeeds
  input::InputStreamState input_stream;
};

class InputLeaseState {
 public:
  explicit InputLeaseState(std::shared_ptr<ControlClock> clock = control_clock(),
                           InputLeaseRegistry& registry = process_input_lease_registry());
  InputLeaseState(const InputLeaseState&) = delete;
  InputLeaseState& operator=(const InputLeaseState&) = delete;

  uint64_t id() const { return id_; }
  const ControlClock& clock() const { return *clock_; }
  InputLeaseRegistry& registry() const { return registry_; }
  base::PoisonableMutex<InputLeaseFields>& fields() { return fields_; }

  // Set once: true when `platform` was stored now or was already the stored value; false when a
  // different value is stored.
  bool offer_controller_platform(uint8_t platform);
  // The stored platform, or 255 when unset.
  uint8_t controller_platform_or_unknown() const;
  std::optional<uint8_t> controller_platform() const;

  InputLeaseFields snapshot() { return *fields_.lock_ignoring_poison(); }

 private:
  static constexpr uint16_t kUnset = 0xFFFF;
  const uint64_t id_;
  const std::shared_ptr<ControlClock> clock_;
  InputLeaseRegistry& registry_;
  std::atomic<uint16_t> controller_platform_{kUnset};
  base::PoisonableMutex<InputLeaseFields> fields_;
};

LeaseResult<> acquire_input_lease(InputLeaseState& lease, uint64_t epoch);
LeaseResult<> activate_input_lease(InputLeaseState& lease, uint64_t epoch);
LeaseResult<> renew_input_lease(InputLeaseState& lease, uint64_t epoch, uint64_t sequence);
LeaseResult<bool> is_input_lease_holder(InputLeaseState& lease, uint64_t epoch);
bool input_lease_expired(InputLeaseState& lease);
// When the held lease ends unless renewed; none without a lease.
std::optional<base::Instant> input_lease_expiry(InputLeaseState& lease);
// True while some epoch holds the lease.
bool input_lease_held(InputLeaseState& lease);
LeaseResult<> release_input_lease(InputLeaseState& lease, uint64_t epoch);
LeaseResult<> release_leased_input(InputLeaseState& lease, uint64_t epoch, input::Injector& injector);
LeaseResult<bool> inject_leased_input(InputLeaseState& lease, uint64_t epoch, const input::InputEvent& event,
                                      input::Injector& injector);
LeaseResult<> drop_input_lease(InputLeaseState& lease, input::Injector& injector);
// Drops the lease for good (the controller may no longer send input): as a drop, and nothing
// under this lease is injected or acquired afterwards, even when the release failed.
LeaseResult<> close_input_lease(InputLeaseState& lease, input::Injector& injector);

// Runs `operation` while this lease holds the registry for `epoch` (both locks held, the thread's
// injection platform set to the controller's). With `require_active` the lease must also be
// activated and unexpired. False when refused (operation not run), including poisoned locks.
bool run_under_input_lease(InputLeaseState& lease, uint64_t epoch, bool require_active,
                           const std::function<void()>& operation);

// Drops the lease when destroyed (the end of a control session task, normal or cancelled);
// a failure is logged as "event=release_failed error=..." on "transport.lease".
class InputLeaseGuard {
 public:
  InputLeaseGuard(std::shared_ptr<InputLeaseState> lease, input::Injector& injector)
      : lease_(std::move(lease)), injector_(&injector) {}
  ~InputLeaseGuard();
  InputLeaseGuard(const InputLeaseGuard&) = delete;
  InputLeaseGuard& operator=(const InputLeaseGuard&) = delete;

 private:
  std::shared_ptr<InputLeaseState> lease_;
  input::Injector* injector_;
};

}  // namespace danvelo::control
