#include "control/input_lease.h"

#include "control/lock_rank.h"
#include "diagnostics/log.h"
#include "input/key_mapping.h"
#include "input/pointer_motion.h"

namespace danvelo::control {
namespace {

std::atomic<uint64_t> g_next_lease_id{1};

std::unexpected<LeaseError> protocol(const char* code) { return std::unexpected(LeaseError{LeaseError::Kind::Protocol, code}); }
std::unexpected<LeaseError> injection(std::string text) {
  return std::unexpected(LeaseError{LeaseError::Kind::Injection, std::move(text)});
}

bool is_holder(const InputLeaseRegistryFields& r, const InputLeaseState& lease, uint64_t epoch) {
  return r.held && r.holder_id == lease.id() && r.holder_epoch == epoch;
}

bool live(const InputLeaseFields& f, base::Instant now) { return f.expiry && now < *f.expiry; }

// Both locks of one lease operation, taken in rank order; released in reverse order.
struct RegistryLock {
  RankedHold rank{LockRank::LeaseRegistry};
  std::optional<base::PoisonableMutex<InputLeaseRegistryFields>::Guard> guard;
  explicit RegistryLock(InputLeaseState& lease) {
    if (auto g = lease.registry().fields().lock()) guard.emplace(std::move(*g));
  }
  explicit operator bool() const { return guard.has_value(); }
  InputLeaseRegistryFields& operator*() { return **guard; }
};

struct LeaseLock {
  RankedHold rank{LockRank::LeaseState};
  std::optional<base::PoisonableMutex<InputLeaseFields>::Guard> guard;
  explicit LeaseLock(InputLeaseState& lease) {
    if (auto g = lease.fields().lock()) guard.emplace(std::move(*g));
  }
  explicit operator bool() const { return guard.has_value(); }
  InputLeaseFields* operator->() { return &**guard; }
  InputLeaseFields& operator*() { return **guard; }
};

// Releases every key and button the remote side holds, under the controller's platform.
LeaseResult<> release_held(InputLeaseState& lease, InputLeaseFields& f, input::Injector& injector) {
  input::PeerPlatformScope platform(lease.controller_platform_or_unknown());
  auto released = input::release_input_stream(f.input_stream, injector);
  if (!released) return injection(released.error().display());
  return {};
}

bool needs_keyboard_platform(const input::InputPayload& p) {
  if (std::holds_alternative<input::Key>(p)) return true;
  if (const auto* s = std::get_if<input::StateSync>(&p)) return !s->pressed_keys.empty() || s->locks.has_value();
  return false;
}

}  // namespace

std::string LeaseError::display() const {
  return (kind == Kind::Protocol ? "ERR_TRANSPORT_CONTROL_FRAME: " : "ERR_TRANSPORT_INJECTION: ") + text;
}

void InputLeaseRegistry::reset_for_test() {
  fields_.clear_poison();
  *fields_.lock_ignoring_poison() = {};
}

InputLeaseRegistry& process_input_lease_registry() {
  static InputLeaseRegistry registry;
  return registry;
}

InputLeaseState::InputLeaseState(std::shared_ptr<ControlClock> clock, InputLeaseRegistry& registry)
    : id_(g_next_lease_id.fetch_add(1)), clock_(std::move(clock)), registry_(registry) {}

bool InputLeaseState::offer_controller_platform(uint8_t platform) {
  uint16_t expected = kUnset;
  if (controller_platform_.compare_exchange_strong(expected, platform)) return true;
  return expected == platform;
}

uint8_t InputLeaseState::controller_platform_or_unknown() const {
  uint16_t v = controller_platform_.load();
  return v == kUnset ? input::kPlatformUnset : static_cast<uint8_t>(v);
}

std::optional<uint8_t> InputLeaseState::controller_platform() const {
  uint16_t v = controller_platform_.load();
  if (v == kUnset) return std::nullopt;
  return static_cast<uint8_t>(v);
}

LeaseResult<> acquire_input_lease(InputLeaseState& lease, uint64_t epoch) {
  std::vector<std::string> released;
  {
    RegistryLock reg(lease);
    if (!reg) return protocol(kLeaseExpired);
    if (epoch == 0 || (*reg).held) return protocol(kLeaseConflict);
    LeaseLock f(lease);
    if (!f || f->closed) return protocol(kLeaseExpired);
    f->epoch = epoch;
    f->handoff_complete = false;
    f->input_stream = {};
    f->expiry = lease.clock().now() + kInputLeaseDuration;
    f->last_renewal_seq = 0;
    input::physical_move_counter().fetch_add(1);
    *reg = {true, lease.id(), epoch};
    // Injection starts from nothing held: under the locks, so no input of the new holder comes first.
    released = input::release_held_input();
  }
  input::log_released_input("lease", released);
  return {};
}

LeaseResult<> activate_input_lease(InputLeaseState& lease, uint64_t epoch) {
  RegistryLock reg(lease);
  if (!reg || !is_holder(*reg, lease, epoch)) return protocol(kLeaseExpired);
  LeaseLock f(lease);
  base::Instant now = lease.clock().now();
  if (!f || f->closed || !live(*f, now)) return protocol(kLeaseExpired);
  f->handoff_complete = true;
  f->expiry = now + kInputLeaseDuration;
  return {};
}

LeaseResult<> renew_input_lease(InputLeaseState& lease, uint64_t epoch, uint64_t sequence) {
  RegistryLock reg(lease);
  if (!reg || !is_holder(*reg, lease, epoch)) return protocol(kLeaseExpired);
  LeaseLock f(lease);
  base::Instant now = lease.clock().now();
  if (!f || !live(*f, now) || sequence <= f->last_renewal_seq) return protocol(kLeaseExpired);
  f->last_renewal_seq = sequence;
  f->expiry = now + kInputLeaseDuration;
  return {};
}

LeaseResult<bool> is_input_lease_holder(InputLeaseState& lease, uint64_t epoch) {
  RegistryLock reg(lease);
  if (!reg) return protocol(kLeaseExpired);
  return is_holder(*reg, lease, epoch);
}

bool input_lease_expired(InputLeaseState& lease) {
  LeaseLock f(lease);
  if (!f) return false;
  return f->epoch != 0 && f->expiry && lease.clock().now() >= *f->expiry;
}

std::optional<base::Instant> input_lease_expiry(InputLeaseState& lease) {
  LeaseLock f(lease);
  if (!f || f->epoch == 0) return std::nullopt;
  return f->expiry;
}

bool input_lease_held(InputLeaseState& lease) {
  LeaseLock f(lease);
  return f && f->epoch != 0;
}

LeaseResult<> release_input_lease(InputLeaseState& lease, uint64_t epoch) {
  RegistryLock reg(lease);
  if (!reg || !is_holder(*reg, lease, epoch)) return protocol(kLeaseExpired);
  LeaseLock f(lease);
  if (!f) return protocol(kLeaseExpired);
  f->handoff_complete = false;
  f->epoch = 0;
  (*reg).held = false;
  return {};
}

LeaseResult<> release_leased_input(InputLeaseState& lease, uint64_t epoch, input::Injector& injector) {
  RegistryLock reg(lease);
  if (!reg || !is_holder(*reg, lease, epoch)) return protocol(kLeaseExpired);
  LeaseLock f(lease);
  if (!f) return protocol(kLeaseExpired);
  f->handoff_complete = false;
  return release_held(lease, *f, injector);
}

LeaseResult<bool> inject_leased_input(InputLeaseState& lease, uint64_t epoch, const input::InputEvent& event,
                                      input::Injector& injector) {
  RegistryLock reg(lease);
  if (!reg) return protocol(kLeaseExpired);
  if (!is_holder(*reg, lease, epoch)) return false;
  LeaseLock f(lease);
  if (!f) return protocol(kLeaseExpired);
  if (!f->handoff_complete || f->epoch != epoch || !live(*f, lease.clock().now())) return false;
  uint8_t platform = lease.controller_platform_or_unknown();
  input::PeerPlatformScope scope(platform);
  if (needs_keyboard_platform(event.payload) && platform != input::kPlatformWindows && platform != input::kPlatformMacos)
    return protocol(kKeyboardPlatformUnknown);
  auto injected = input::inject_input_event(f->input_stream, event, injector);
  if (!injected) return injection(injected.error().text);
  return true;
}

namespace {

// Releases what the remote side holds and frees the registry when this lease holds it; both locks
// held. A failed release keeps the lease (a later drop tries again).
LeaseResult<> drop_held(InputLeaseState& lease, RegistryLock& reg, LeaseLock& f, input::Injector& injector) {
  if (!(*reg).held || (*reg).holder_id != lease.id()) return {};
  f->handoff_complete = false;
  if (auto r = release_held(lease, *f, injector); !r) return r;
  f->epoch = 0;
  (*reg).held = false;
  return {};
}

}  // namespace

LeaseResult<> drop_input_lease(InputLeaseState& lease, input::Injector& injector) {
  RegistryLock reg(lease);
  if (!reg) return protocol(kLeaseExpired);
  if (!(*reg).held || (*reg).holder_id != lease.id()) return {};
  LeaseLock f(lease);
  if (!f) return protocol(kLeaseExpired);
  return drop_held(lease, reg, f, injector);
}

LeaseResult<> close_input_lease(InputLeaseState& lease, input::Injector& injector) {
  RegistryLock reg(lease);
  if (!reg) return protocol(kLeaseExpired);
  LeaseLock f(lease);
  if (!f) return protocol(kLeaseExpired);
  f->closed = true;
  f->handoff_complete = false;
  return drop_held(lease, reg, f, injector);
}

bool run_under_input_lease(InputLeaseState& lease, uint64_t epoch, bool require_active,
                           const std::function<void()>& operation) {
  RegistryLock reg(lease);
  if (!reg || !is_holder(*reg, lease, epoch)) return false;
  LeaseLock f(lease);
  if (!f || f->epoch != epoch || f->closed) return false;
  if (require_active && (!f->handoff_complete || !live(*f, lease.clock().now()))) return false;
  input::PeerPlatformScope scope(lease.controller_platform_or_unknown());
  operation();
  return true;
}

InputLeaseGuard::~InputLeaseGuard() {
  if (!lease_) return;
  if (auto r = drop_input_lease(*lease_, *injector_); !r)
    diagnostics::log_line("transport.lease", "event=release_failed error=" + r.error().display());
}

}  // namespace danvelo::control
