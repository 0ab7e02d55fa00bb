#include "control/handoff.h"

#include <fmt/format.h>

#include <cmath>

#include "control/control_clock.h"
#include "control/control_codec.h"
#include "control/control_session.h"
#include "control/lock_rank.h"
#include "diagnostics/log.h"
#include "input/input_stream.h"

namespace danvelo::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::Task;

constexpr uint64_t kInputLeaseCapability = capability::kInputLease;

// Sets the boundary record's edge to none.
ControlResult<> clear_peer_boundary(SharedControlState& shared) {
  RankedHold rank(LockRank::ControllerShort);
  auto g = shared.peer_boundary.lock();
  if (!g) return protocol_error("ERR_TRANSPORT_HANDOFF_STATE_UNAVAILABLE");
  (*g)->edge = 255;
  return {};
}

Task<void> reset_sender_stream(ControlSession& s, AsyncLockChain& chain) {
  auto g = co_await lock_ranked(chain, LockRank::SenderStream, s.sender_stream->lock);
  if (g) s.sender_stream->state = input::InputStreamState{};
}

bool has_capability(const ControlSession& s, uint64_t bit) {
  auto p = s.protocol.get();
  return p && p->has(bit);
}

}  // namespace

uint32_t handoff_position_millionths(double position) {
  double scaled = std::round(position * 1'000'000.0);  // halves away from zero
  if (!(scaled > 0)) return 0;
  if (scaled >= 4'294'967'295.0) return 4'294'967'295u;
  return static_cast<uint32_t>(scaled);
}

std::shared_ptr<ReleaseCredential> release_credential(const ControlSession& session) {
  auto shared = session.shared;
  auto c = std::make_shared<ReleaseCredential>();
  c->lease = shared->controller_lease;
  c->release_failed = shared->release_failed;
  c->controller_epoch = shared->controller_epoch;
  c->peer_ended = shared->peer_ended;
  return c;
}

Task<ControlResult<>> await_handoff_result(std::shared_ptr<ControlSession> session, ControlMessage message, uint64_t epoch,
                                           bool is_handoff, base::Instant deadline) {
  auto& shared = *session->shared;
  const auto key = std::pair<uint64_t, bool>(epoch, is_handoff);
  auto [tx, rx] = base::one_shot<base::Status>();
  {
    RankedHold rank(LockRank::ControllerShort);
    auto g = shared.pending_handoff_results.lock();
    if (!g) co_return protocol_error("ERR_TRANSPORT_HANDOFF_STATE_UNAVAILABLE");
    (*g)->insert_or_assign(key, std::move(tx));  // an earlier waiter sees its sender dropped
  }
  auto clock = control_clock();
  auto exchange = [](std::shared_ptr<ControlSession> s, ControlMessage m,
                     base::OneShotReceiver<base::Status> reply) -> Task<ControlResult<>> {
    if (auto written = co_await queue_control_frame(*s->writer, m); !written) co_return std::unexpected(written.error());
    auto answer = co_await reply.receive();
    if (!answer) co_return transport_error("ERR_TRANSPORT_HANDOFF_CANCELLED");
    if (!*answer) co_return std::unexpected(ControlError::injection(answer->error()));
    co_return ControlResult<>{};
  };
  auto raced = co_await (exchange(session, std::move(message), std::move(rx)) || clock->sleep_until(deadline));
  ControlResult<> outcome = raced.index() == 0 ? std::get<0>(std::move(raced)) : transport_error("ERR_TRANSPORT_HANDOFF_TIMEOUT");
  {
    RankedHold rank(LockRank::ControllerShort);
    if (auto g = shared.pending_handoff_results.lock()) (*g)->erase(key);
  }
  co_return outcome;
}

Task<ControlResult<>> request_pointer_handoff(std::shared_ptr<ControlSession> session, uint64_t epoch, uint8_t entry_edge,
                                              double position) {
  ControlSession& s = *session;
  auto& shared = *s.shared;
  AsyncLockChain chain;
  auto handoff = co_await lock_ranked(chain, LockRank::HandoffLock, *s.handoff_lock);
  if (!handoff) co_return transport_error("cancelled");
  if (!has_capability(s, kInputLeaseCapability) || s.closing->load()) co_return protocol_error("ERR_TRANSPORT_UNSUPPORTED_HANDOFF");
  if (epoch == 0 || shared.controller_epoch->load() != 0 || !std::isfinite(position) || position < 0.0 || position > 1.0)
    co_return protocol_error("ERR_TRANSPORT_INVALID_HANDOFF_PARAMS");
  if (auto r = clear_peer_boundary(shared); !r) co_return r;
  // Messages and handles go into coroutine calls as named values (temporaries inside a co_await
  // expression are not safe with this compiler).
  const ControlMessage request = msg::PointerHandoff{epoch, edge_from_wire_code(entry_edge), handoff_position_millionths(position)};
  const ControlMessage cancel_request = msg::HandoffCancel{epoch};
  // One bound for the request and, when it fails, its cancel: a peer that does not answer is
  // given up within kHandoffGiveUp.
  const auto requested = control_clock()->now();
  auto result = co_await await_handoff_result(session, request, epoch, true, requested + kHandoffAnswerTimeout);
  if (result) {
    co_await reset_sender_stream(s, chain);
    shared.controller_epoch->store(epoch);
    RankedHold rank(LockRank::ControllerShort);
    auto g = shared.controller_lease->lock();
    if (!g) co_return protocol_error("ERR_TRANSPORT_LEASE_STATE_UNAVAILABLE");
    (*g)->epoch = epoch;
    (*g)->last_confirmed_renewal = control_clock()->now();
    co_return ControlResult<>{};
  }
  auto cancel = co_await await_handoff_result(session, cancel_request, epoch, false, requested + kHandoffGiveUp);
  if (cancel) co_return result;
  co_return transport_error(fmt::format("{}; handoff release unconfirmed: {}", result.error().display(), cancel.error().display()));
}

Task<ControlResult<>> cancel_pointer_handoff(std::shared_ptr<ControlSession> session, uint64_t epoch, base::StopFlag stop) {
  ControlSession& s = *session;
  auto& shared = *s.shared;
  AsyncLockChain chain;
  auto handoff = co_await lock_ranked(chain, LockRank::HandoffLock, *s.handoff_lock);
  if (!handoff) co_return transport_error("cancelled");
  if (epoch == 0) co_return protocol_error("ERR_TRANSPORT_CANCEL_NO_EPOCH");
  uint64_t current = shared.controller_epoch->load();
  if (current != 0 && current != epoch) co_return protocol_error("ERR_TRANSPORT_CANCEL_EPOCH_MISMATCH");
  shared.controller_epoch->store(0);
  if (auto r = clear_peer_boundary(shared); !r) co_return r;
  const ControlMessage request = msg::HandoffCancel{epoch};
  auto cancel = co_await await_handoff_result(session, request, epoch, false, control_clock()->now() + kHandoffResultTimeout);
  if (cancel) {
    shared.release_failed->store(false);
    co_await reset_sender_stream(s, chain);
    co_return ControlResult<>{};
  }
  if (cancel.error().kind == ControlError::Kind::Transport) {
    auto credential = release_credential(s);
    auto waited = co_await await_confirmed_lease_expiry(credential, epoch, stop);
    if (!waited) co_return waited;
    shared.release_failed->store(false);
    co_await reset_sender_stream(s, chain);
    co_return ControlResult<>{};
  }
  shared.release_failed->store(true);
  co_return cancel;
}

ControlResult<base::Instant> confirmed_expiry_deadline(const ReleaseCredential& credential, uint64_t epoch) {
  if (credential.release_failed->load()) return std::unexpected(ControlError::injection("ERR_TRANSPORT_RELEASE_FAILED"));
  RankedHold rank(LockRank::ControllerShort);
  auto g = credential.lease->lock();
  if (!g) return protocol_error("ERR_TRANSPORT_LEASE_STATE_UNAVAILABLE");
  if (!(*g)->last_confirmed_renewal || (*g)->epoch != epoch) return transport_error("ERR_TRANSPORT_LEASE_UNCONFIRMED");
  return *(*g)->last_confirmed_renewal + kConfirmedLeaseExpiry;
}

Task<ControlResult<>> await_confirmed_lease_expiry(std::shared_ptr<ReleaseCredential> credential, uint64_t epoch,
                                                   base::StopFlag stop) {
  credential->controller_epoch->store(0);
  auto ended = [epoch](const char* reason) {
    diagnostics::log_line("transport.lease", fmt::format("event=confirmed_expiry_not_awaited epoch={} reason={}", epoch, reason));
    return ControlResult<>{};
  };
  if (credential->peer_ended.load()) co_return ended("peer_ended_session");
  auto deadline = confirmed_expiry_deadline(*credential, epoch);
  if (!deadline) co_return std::unexpected(deadline.error());
  auto clock = control_clock();
  auto remaining = std::max(std::chrono::nanoseconds(0), *deadline - clock->now());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  diagnostics::log_line("transport.lease", fmt::format("event=await_confirmed_expiry epoch={} remaining_ms={}", epoch, ms));
  auto waited = co_await (clock->sleep_until(*deadline) || credential->peer_ended.wait() || stop.wait());
  if (waited.index() == 1) co_return ended("peer_ended_session");
  if (waited.index() == 2) co_return ended("stopping");
  co_return ControlResult<>{};
}

bool lease_granted(const ControlSession& session, uint64_t epoch) {
  if (epoch == 0) return false;
  if (session.shared->controller_epoch->load() == epoch) return true;
  RankedHold rank(LockRank::ControllerShort);
  auto g = session.shared->controller_lease->lock();
  return !g || (*g)->epoch == epoch;  // unreadable: treated as held
}

void mark_handoff_failed(ControlSession& session, std::string_view reason) {
  session.closing->store(true);
  session.shared->controller_epoch->store(0);
  diagnostics::log_line("transport.lease", "event=handoff_failed error=" + std::string(reason));
}

}  // namespace danvelo::control
