#include "control/heartbeat.h"

#include <vector>

#include <fmt/format.h>

#include "control/control_clock.h"
#include "control/control_session.h"
#include "control/lock_rank.h"
#include "diagnostics/log.h"
#include "transport/close_codes.h"

namespace danvelo::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::Task;


ControlResult<std::optional<base::Instant>> reference_instant(SharedControlState& shared, uint64_t epoch) {
  RankedHold rank(LockRank::ControllerShort);
  auto g = shared.controller_lease->lock();
  if (!g) return protocol_error("ERR_TRANSPORT_LEASE_STATE_UNAVAILABLE");
  if ((*g)->epoch != epoch) return std::optional<base::Instant>();
  return (*g)->last_confirmed_renewal;
}

// counter + 1, saturating.
uint64_t next_heartbeat_sequence(std::atomic<uint64_t>& counter) {
  uint64_t v = counter.load();
  while (v != UINT64_MAX && !counter.compare_exchange_weak(v, v + 1)) {
  }
  return v == UINT64_MAX ? v : v + 1;
}

}  // namespace

Task<ControlResult<>> queue_heartbeat_then(ControlSession& session, std::function<void()> answered) {
  const uint64_t sequence = next_heartbeat_sequence(session.heartbeat_counter);
  {
    auto g = session.heartbeat_waiters->lock();
    if (!g) co_return protocol_error("ERR_TRANSPORT_HEARTBEAT_STATE_LOCKED");
    (*g)->emplace(sequence, std::move(answered));
  }
  const ControlMessage heartbeat = msg::Heartbeat{sequence};
  if (auto written = co_await queue_control_frame(*session.writer, heartbeat); !written) co_return std::unexpected(written.error());
  co_return ControlResult<>{};
}

bool hand_answer_to_loop(ControlSession& session, const ControlMessage& answer) {
  {
    std::lock_guard lk(session.heartbeat_answer->mu);
    auto& slot = *session.heartbeat_answer;
    if (!slot.loop_waiting || slot.answers.size() >= HeartbeatAnswerSlot::kMaxHeld) return false;
    slot.answers.push_back(answer);
    if (std::holds_alternative<msg::HeartbeatAck>(answer)) slot.heartbeat = true;
  }
  session.peer_heartbeat->notify_one();
  return true;
}

void heartbeat_answered(ControlSession& session, uint64_t sequence) {
  std::vector<std::function<void()>> due;
  {
    auto g = session.heartbeat_waiters->lock();
    if (!g) return;
    auto& waiters = **g;
    const auto end = waiters.upper_bound(sequence);
    for (auto it = waiters.begin(); it != end; ++it) due.push_back(std::move(it->second));
    waiters.erase(waiters.begin(), end);
  }
  for (auto& run : due) run();
}

namespace {

// One renewal step, split around the tick's write so that the LeaseRenew leaves with the tick's
// other frames: `due` decides, and when a renewal is due holds the handoff lock and gives the
// frame to write; `finish` waits for it to be written and answered, 1 s from `due`.
class RenewalStep {
 public:
  explicit RenewalStep(std::shared_ptr<ControlSession> session) : session_(std::move(session)) {}
  RenewalStep(const RenewalStep&) = delete;
  RenewalStep& operator=(const RenewalStep&) = delete;

  Task<ControlResult<std::optional<msg::LeaseRenew>>> due() {
    ControlSession& s = *session_;
    SharedControlState& shared = *s.shared;
    auto handoff = co_await lock_ranked(chain_, LockRank::HandoffLock, *s.handoff_lock);
    if (!handoff) co_return transport_error("cancelled");
    epoch_ = shared.controller_epoch->load();
    if (epoch_ == 0) co_return std::nullopt;
    auto clock = control_clock();
    auto now = clock->now();
    auto reference = reference_instant(shared, epoch_);
    if (!reference) co_return std::unexpected(reference.error());
    reference_ = *reference;
    if (reference_ && now - *reference_ < kLeaseRenewInterval) co_return std::nullopt;

    sequence_ = shared.renewal_counter.fetch_add(1) + 1;
    auto [tx, rx] = base::one_shot<bool>();
    {
      RankedHold rank(LockRank::ControllerShort);
      auto g = shared.pending_lease_renewal.lock();
      if (!g) co_return protocol_error("ERR_TRANSPORT_RENEWAL_STATE_UNAVAILABLE");
      **g = PendingLeaseRenewal{epoch_, sequence_, std::move(tx)};
    }
    ack_.emplace(std::move(rx));
    deadline_ = clock->now() + kLeaseRenewDeadline;
    handoff_.emplace(std::move(handoff));
    co_return msg::LeaseRenew{epoch_, sequence_};
  }

  // `written`: the LeaseRenew's place in the writer, or why it has none.
  Task<ControlResult<>> finish(ControlResult<FrameWritten> written) {
    std::optional<RankedAsyncGuard> held = std::move(handoff_);  // released on every path
    SharedControlState& shared = *session_->shared;
    auto clock = control_clock();
    auto answered = [&]() -> Task<ControlResult<>> {
      if (!written) co_return std::unexpected(written.error());
      if (auto w = co_await frame_written(*written); !w) co_return w;
      auto renewed = co_await ack_->receive();
      if (!renewed || !*renewed) co_return transport_error("ERR_TRANSPORT_RENEWAL_UNACKED");
      co_return ControlResult<>{};
    };
    auto raced = co_await (answered() || clock->sleep_until(deadline_));
    ControlResult<> outcome = raced.index() == 0 ? std::get<0>(std::move(raced)) : transport_error("ERR_TRANSPORT_RENEWAL_TIMEOUT");
    {
      RankedHold rank(LockRank::ControllerShort);
      auto g = shared.pending_lease_renewal.lock();
      if (!g) co_return protocol_error("ERR_TRANSPORT_RENEWAL_STATE_UNAVAILABLE");
      g->operator*().reset();
    }
    if (outcome) {
      auto confirmed = clock->now();
      RankedHold rank(LockRank::ControllerShort);
      auto g = shared.controller_lease->lock();
      if (!g) co_return protocol_error("ERR_TRANSPORT_LEASE_STATE_UNAVAILABLE");
      (*g)->epoch = epoch_;
      (*g)->last_confirmed_renewal = confirmed;
      co_return ControlResult<>{};
    }
    const std::string error = "Some(" + outcome.error().debug() + ")";
    if (!reference_ || clock->now() - *reference_ >= kLeaseRenewGiveUp) {
      diagnostics::log_line("transport.lease",
                            fmt::format("event=lease_renew_fatal_expired epoch={} seq={} error={}", epoch_, sequence_, error));
      shared.controller_epoch->store(0);
      co_return transport_error(kRenewalGivenUp);
    }
    diagnostics::log_line("transport.lease",
                          fmt::format("event=lease_renew_transient_retry epoch={} seq={} error={}", epoch_, sequence_, error));
    co_return ControlResult<>{};
  }

 private:
  std::shared_ptr<ControlSession> session_;
  AsyncLockChain chain_;
  std::optional<RankedAsyncGuard> handoff_;
  uint64_t epoch_ = 0;
  uint64_t sequence_ = 0;
  std::optional<base::Instant> reference_;
  std::optional<base::OneShotReceiver<bool>> ack_;
  base::Instant deadline_{};
};

// The place of frame `index` of an enqueued batch, or why the batch has none.
ControlResult<FrameWritten> place_of(ControlResult<std::vector<FrameWritten>>& queued, size_t index) {
  if (!queued) return std::unexpected(queued.error());
  return std::move((*queued)[index]);
}

// Waits until every frame of the batch is written; the first failure.
Task<ControlResult<>> all_written(ControlResult<std::vector<FrameWritten>>& queued) {
  if (!queued) co_return std::unexpected(queued.error());
  ControlResult<> first_failure;
  for (auto& rx : *queued)
    if (auto r = co_await frame_written(rx); !r && first_failure) first_failure = std::move(r);
  co_return first_failure;
}

}  // namespace

Task<ControlResult<>> renew_controller_lease(std::shared_ptr<ControlSession> session) {
  RenewalStep step(session);
  auto renew = co_await step.due();
  if (!renew) co_return std::unexpected(renew.error());
  if (!*renew) co_return ControlResult<>{};
  const ControlMessage frame = **renew;
  auto queued = co_await enqueue_control_frames(*session->writer, std::span<const ControlMessage>(&frame, 1));
  co_return co_await step.finish(place_of(queued, 0));
}

Task<std::expected<void, std::string>> heartbeat_loop(std::shared_ptr<net::quic::Connection> connection,
                                                      std::shared_ptr<ControlSession> session) {
  ControlSession& s = *session;
  auto clock = control_clock();
  auto next_tick = clock->now();
  auto fail = [&](const ControlError& e) {
    connection->close(transport::kCloseHeartbeatFailed.code, transport::kCloseHeartbeatFailed.reason);
    return std::unexpected(e.display());
  };
  // Writes the answers taken over on their own; an error when the session ends on it.
  auto answer_alone = [&](const std::vector<ControlMessage>& answers) -> Task<std::optional<std::expected<void, std::string>>> {
    auto raced = co_await (queue_control_frames(*s.writer, answers) || clock->sleep_until(clock->now() + kHeartbeatSendDeadline));
    if (raced.index() == 0 && !std::get<0>(raced)) {
      if (s.closing->load()) co_return std::expected<void, std::string>{};
      co_return fail(std::get<0>(raced).error());
    }
    co_return std::nullopt;
  };
  auto log_send_timeout = [](uint64_t sequence) {
    diagnostics::log_line("transport.heartbeat", fmt::format("event=send_timeout sequence={} timeout_ms={}", sequence, 15000));
  };
  // What a failed write of the tick's frames ends the loop with; nothing when it was written.
  auto send_failed = [&](const ControlResult<>& sent, uint64_t sequence) -> std::optional<std::expected<void, std::string>> {
    if (sent) return std::nullopt;
    if (s.closing->load()) return std::expected<void, std::string>{};
    diagnostics::log_line("transport.heartbeat", fmt::format("event=send_failed sequence={} error={}", sequence, sent.error().display()));
    return fail(sent.error());
  };
  // The answers taken over, and whether a Heartbeat is among what they answer.
  auto take_answer = [&s] {
    std::lock_guard lk(s.heartbeat_answer->mu);
    s.heartbeat_answer->loop_waiting = false;
    return std::pair(std::exchange(s.heartbeat_answer->answers, {}), std::exchange(s.heartbeat_answer->heartbeat, false));
  };
  for (;;) {
    bool brought_forward = false;
    std::vector<ControlMessage> answer;
    for (;;) {
      {
        std::lock_guard lk(s.heartbeat_answer->mu);
        s.heartbeat_answer->loop_waiting = true;
      }
      auto woken = co_await (clock->sleep_until(next_tick) || s.peer_heartbeat->wait());
      bool heartbeat = false;
      std::tie(answer, heartbeat) = take_answer();
      if (woken.index() == 0) {
        if (!std::get<0>(woken)) co_return std::expected<void, std::string>{};
        break;
      }
      if (!std::get<1>(woken)) co_return std::expected<void, std::string>{};
      if (heartbeat && next_tick - clock->now() <= kHeartbeatInterval / 2 && connection->rtt() < kHeartbeatInterval / 4) {
        brought_forward = true;
        break;
      }
      if (!answer.empty()) {
        if (auto ended = co_await answer_alone(answer)) co_return *ended;
        answer.clear();
      }
    }
    if (brought_forward)
      next_tick = clock->now() + kHeartbeatInterval + kHeartbeatFollowSlack;
    else
      next_tick += kHeartbeatInterval;  // missed ticks fire back to back
    if (s.closing->load()) {
      // The session ends here, but not before a closing notice or acknowledgement on its way is out.
      (void)co_await (closing_exchanges_done(s) || clock->sleep_until(clock->now() + kHeartbeatSendDeadline));
      co_return std::expected<void, std::string>{};
    }
    {
      auto g = s.last_received->lock();
      if (!g) co_return fail(ControlError::transport("ERR_TRANSPORT_HEARTBEAT_STATE_LOCKED"));
      if (clock->now() - **g >= kHeartbeatSilenceLimit) {
        g->release();
        diagnostics::log_line("transport.heartbeat", fmt::format("event=timeout timeout_ms={}", 15000));
        connection->close(transport::kCloseHeartbeatTimeout.code, transport::kCloseHeartbeatTimeout.reason);
        co_return fail(ControlError::transport("ERR_TRANSPORT_HEARTBEAT_TIMEOUT"));
      }
    }
    uint64_t sequence = next_heartbeat_sequence(s.heartbeat_counter);
    // The tick's frames leave in one write: the answers, a LeaseRenew when one is due, the
    // Heartbeat. The renewal's answer is then waited for; the Heartbeat does not wait for it.
    RenewalStep renewal(session);
    auto renew = co_await renewal.due();
    std::vector<ControlMessage> frames = std::move(answer);
    const size_t renew_at = frames.size();
    if (renew && *renew) frames.push_back(**renew);
    frames.push_back(msg::Heartbeat{sequence});
    const auto send_deadline = clock->now() + kHeartbeatSendDeadline;
    auto queued_or_late = co_await (enqueue_control_frames(*s.writer, frames) || clock->sleep_until(send_deadline));
    ControlResult<std::vector<FrameWritten>> queued =
        queued_or_late.index() == 0 ? std::get<0>(std::move(queued_or_late)) : transport_error("ERR_TRANSPORT_RENEWAL_TIMEOUT");
    ControlResult<> renewed = renew ? ControlResult<>{} : std::unexpected(renew.error());
    if (renew && *renew) {
      auto placed = place_of(queued, renew_at);
      if (queued) queued->erase(queued->begin() + static_cast<std::ptrdiff_t>(renew_at));
      renewed = co_await renewal.finish(std::move(placed));
    }
    if (!renewed) {
      diagnostics::log_line("transport.heartbeat", "event=renew_input_lease_failed error=" + renewed.error().display());
      s.shared->controller_epoch->store(0);
      // Given up on a silent peer: the peer ends its side when its lease runs out, and waiting
      // for the silence limit here would only hold the reconnection back.
      if (renewed.error() == ControlError::transport(kRenewalGivenUp)) {
        auto g = s.last_received->lock();
        if (!g) co_return fail(ControlError::transport("ERR_TRANSPORT_HEARTBEAT_STATE_LOCKED"));
        const auto silent = clock->now() - **g;
        g->release();
        if (silent >= kLeaseLostSilenceLimit) {
          diagnostics::log_line("transport.heartbeat",
                                fmt::format("event=lease_lost_peer_silent silent_ms={}",
                                            std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));
          connection->close(transport::kCloseHeartbeatTimeout.code, transport::kCloseHeartbeatTimeout.reason);
          co_return fail(renewed.error());
        }
      }
    }
    if (queued_or_late.index() == 1) {
      log_send_timeout(sequence);
      continue;
    }
    auto raced = co_await (all_written(queued) || clock->sleep_until(send_deadline));
    if (raced.index() == 1) {
      log_send_timeout(sequence);
      continue;
    }
    if (auto ended = send_failed(std::get<0>(raced), sequence)) co_return *ended;
  }
}

}  // namespace danvelo::control
