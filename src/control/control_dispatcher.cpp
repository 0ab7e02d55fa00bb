#include "control/control_dispatcher.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "control/control_clock.h"
#include "control/control_frame_reader.h"
#include "control/control_hello.h"
#include "control/heartbeat.h"
#include "diagnostics/log.h"

namespace danvelo::control {
namespace {

constexpr const char* kLeaseNotAgreed = "未协商输入租约";

ControlError from_lease(const LeaseError& e) {
  return e.kind == LeaseError::Kind::Injection ? ControlError::injection(e.text) : ControlError::protocol(e.text);
}

template <class T>
ControlResult<T> lifted(LeaseResult<T> r) {
  if (!r) return std::unexpected(from_lease(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return *r;
  }
}

class SessionLeaseSeam final : public DispatcherLease {
 public:
  SessionLeaseSeam(std::shared_ptr<InputLeaseState> lease, input::Injector& injector) : lease_(std::move(lease)), injector_(injector) {}
  bool offer_controller_platform(uint8_t platform) override { return lease_->offer_controller_platform(platform); }
  ControlResult<> acquire(uint64_t epoch) override { return lifted(acquire_input_lease(*lease_, epoch)); }
  ControlResult<> activate(uint64_t epoch) override { return lifted(activate_input_lease(*lease_, epoch)); }
  ControlResult<> renew(uint64_t epoch, uint64_t sequence) override { return lifted(renew_input_lease(*lease_, epoch, sequence)); }
  ControlResult<bool> is_holder(uint64_t epoch) override { return lifted(is_input_lease_holder(*lease_, epoch)); }
  ControlResult<> release_leased_input(uint64_t epoch) override {
    return lifted(control::release_leased_input(*lease_, epoch, injector_));
  }
  ControlResult<> release(uint64_t epoch) override { return lifted(release_input_lease(*lease_, epoch)); }
  ControlResult<bool> inject(uint64_t epoch, const input::InputEvent& event) override {
    return lifted(inject_leased_input(*lease_, epoch, event, injector_));
  }
  ControlResult<> drop() override { return lifted(drop_input_lease(*lease_, injector_)); }

 private:
  std::shared_ptr<InputLeaseState> lease_;
  input::Injector& injector_;
};

// Drops the lease when the task ends, however it ends.
struct LeaseDropGuard {
  std::shared_ptr<DispatcherLease> lease;
  ~LeaseDropGuard() {
    if (!lease) return;
    if (auto r = lease->drop(); !r) diagnostics::log_line("transport.lease", "event=release_failed error=" + r.error().display());
  }
};

uint8_t edge_index(std::optional<EdgeDirection> e) { return e ? static_cast<uint8_t>(*e) : kNoEdge; }

std::optional<std::string> result_text(const std::optional<ControlError>& e) {
  if (!e) return std::nullopt;
  return e->display();
}

template <class M, size_t... I>
constexpr size_t index_of(std::index_sequence<I...>) {
  size_t found = 0;
  (void)((std::is_same_v<M, std::variant_alternative_t<I, ControlMessage>> ? (found = I, true) : false) || ...);
  return found;
}
// The position of message type M in ControlMessage, for switching on a message's kind.
template <class M>
constexpr size_t variant_index() {
  return index_of<M>(std::make_index_sequence<std::variant_size_v<ControlMessage>>());
}

struct Capabilities {
  bool input_applied_ack = false;
  bool trust_revocation = false;
  bool input_lease = false;
};

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<ControlSession> session, DispatcherSeams& seams) : s_(std::move(session)), seams_(seams) {
    if (auto p = s_->protocol.get()) {
      caps_.input_applied_ack = p->has(capability::kInputAppliedAck);
      caps_.trust_revocation = p->has(capability::kTrustRevocation);
      caps_.input_lease = p->has(capability::kInputLease);
    }
  }

  base::Task<ControlResult<>> run(net::quic::RecvStream& recv) {
    ControlFrameReader frames(recv);
    for (;;) {
      auto message = co_await frames.next();
      if (!message) {
        if (release_seen_) co_return ControlResult<>{};
        co_return std::unexpected(std::move(message.error()));
      }
      s_->metrics->reliable_frames_received.fetch_add(1, std::memory_order_relaxed);
      {
        auto g = s_->last_received->lock();
        if (!g) co_return transport_error("心跳状态不可用");
        const base::Instant now = control_clock()->now();
        // Frames that waited out a silence past the limit (this side was asleep, its heartbeat
        // could not end the session) do not make the session fresh again: it ends as the
        // heartbeat would have ended it.
        if (const auto silent = now - **g; silent > kHeartbeatSilenceLimit) {
          s_->lapsed->store(true);
          g->release();
          diagnostics::log_line("transport.heartbeat",
                                fmt::format("event=frames_after_silence silent_ms={}",
                                            std::chrono::duration_cast<std::chrono::milliseconds>(silent).count()));
          co_return transport_error("ERR_TRANSPORT_HEARTBEAT_TIMEOUT");
        }
        **g = now;
      }
      auto handled = co_await handle(*message);
      if (!handled) co_return handled;
      // Everything that came together is handled: when none of it is answered, its
      // acknowledgement need not wait for an answer to carry it.
      if (!frames.holds_more()) {
        if (!answered_) recv.nothing_to_answer();
        answered_ = false;
      }
    }
  }

 private:
  base::Task<ControlResult<>> reply(const ControlMessage& m) {
    answered_ = true;
    auto r = co_await queue_control_frame(*s_->writer, m);
    co_return r;
  }
  // An acknowledgement: the waiting heartbeat loop writes it with the other answers to what came
  // with it, or it is written at once.
  base::Task<ControlResult<>> answer(const ControlMessage& m) {
    answered_ = true;
    if (hand_answer_to_loop(*s_, m)) co_return ControlResult<>{};
    co_return co_await reply(m);
  }

  // Marks the session closing and drops the lease (Release, TrustRevocation, Disconnect).
  ControlResult<> close_by_peer() {
    s_->closing->store(true);
    s_->shared->peer_ended.request();
    return seams_.lease->drop();
  }

  base::Task<ControlResult<>> handle(const ControlMessage& m) {
    switch (m.index()) {
      case variant_index<msg::Hello>():
      case variant_index<msg::HelloAck>():
      case variant_index<msg::PeerRuntimeSummary>(): co_return protocol_error("控制流握手帧不能重复");
      case variant_index<msg::UnleasedInput>():
        co_return protocol_error(release_seen_ ? "远端释放后仍发送输入" : "输入缺少安全交接代次，请升级对端");
      case variant_index<msg::Release>(): {
        ClosingExchange acknowledgement(*s_);  // until the ack is written
        if (auto r = close_by_peer(); !r) co_return r;
        release_seen_ = true;
        const ControlMessage ack = msg::ReleaseAck{};
        auto r = co_await reply(ack);
        co_return r;
      }
      case variant_index<msg::ReleaseAck>(): s_->release_acked->notify_one(); co_return ControlResult<>{};
      case variant_index<msg::InputAppliedAck>(): {
        if (!caps_.input_applied_ack) co_return protocol_error("远端发送了未协商的输入注入确认");
        const auto& ack = std::get<msg::InputAppliedAck>(m);
        const auto& clock = control_clock()->clock();
        if (ack.channel == AckChannel::Datagram) {
          transport::complete_pointer_ack(*s_->metrics, ack.sequence, clock.now());
        } else {
          const int64_t now = clock.unix_micros();
          transport::complete_reliable_ack(*s_->metrics, ack.sequence, now < 0 ? 0 : static_cast<uint64_t>(now));
        }
        co_return ControlResult<>{};
      }
      case variant_index<msg::LegacyPointerHandoff>():
        co_return protocol_error(caps_.input_lease ? "旧版指针交接没有输入租约，请升级对端" : "远端发送了未协商的指针边缘交接");
      case variant_index<msg::LegacyReturnEdge>():
        co_return protocol_error(caps_.input_lease ? "旧版返回边缘没有交接代次" : "远端发送了未协商的指针边缘返回");
      case variant_index<msg::TrustRevocation>(): {
        ClosingExchange acknowledgement(*s_);  // until the ack is written
        if (!caps_.trust_revocation) co_return protocol_error("远端发送了未协商的可信关系撤销");
        if (auto r = close_by_peer(); !r) co_return r;
        s_->trust_revoked->store(true);
        release_seen_ = true;
        const ControlMessage ack = msg::TrustRevocationAck{};
        auto r = co_await reply(ack);
        co_return r;
      }
      case variant_index<msg::TrustRevocationAck>():
        if (!caps_.trust_revocation) co_return protocol_error("远端发送了未协商的可信关系撤销确认");
        s_->trust_revocation_acked->notify_one();
        co_return ControlResult<>{};
      case variant_index<msg::Disconnect>(): {
        ClosingExchange acknowledgement(*s_);  // until the ack is written
        if (auto r = close_by_peer(); !r) co_return r;
        s_->remote_disconnected->store(true);
        release_seen_ = true;
        const ControlMessage ack = msg::DisconnectAck{};
        auto r = co_await reply(ack);
        co_return r;
      }
      case variant_index<msg::DisconnectAck>(): s_->disconnect_acked->notify_one(); co_return ControlResult<>{};
      case variant_index<msg::PointerHandoff>(): {
        if (!caps_.input_lease) co_return protocol_error(kLeaseNotAgreed);
        auto r = co_await pointer_handoff(std::get<msg::PointerHandoff>(m));
        co_return r;
      }
      case variant_index<msg::HandoffCancel>(): {
        if (!caps_.input_lease) co_return protocol_error(kLeaseNotAgreed);
        auto r = co_await handoff_cancel(std::get<msg::HandoffCancel>(m).epoch);
        co_return r;
      }
      case variant_index<msg::HandoffResult>(): {
        if (!caps_.input_lease) co_return protocol_error(kLeaseNotAgreed);
        const auto& result = std::get<msg::HandoffResult>(m);
        std::optional<HandoffResultWaiter> waiter;
        {
          auto g = s_->shared->pending_handoff_results.lock();
          if (!g) co_return protocol_error("ERR_TRANSPORT_HANDOFF_STATE_UNAVAILABLE");
          auto it = (*g)->find({result.epoch, result.is_handoff});
          if (it != (*g)->end()) {
            waiter.emplace(std::move(it->second));
            (*g)->erase(it);
          }
        }
        if (waiter) waiter->send(result.error ? base::Status(base::fail(*result.error)) : base::ok());
        co_return ControlResult<>{};
      }
      case variant_index<msg::LeasedInput>(): {
        if (!caps_.input_lease) co_return protocol_error(kLeaseNotAgreed);
        const auto& leased = std::get<msg::LeasedInput>(m);
        auto injected = seams_.lease->inject(leased.epoch, leased.event);
        if (!injected) co_return std::unexpected(std::move(injected.error()));
        if (!*injected || !caps_.input_applied_ack) co_return ControlResult<>{};
        const ControlMessage ack = msg::InputAppliedAck{AckChannel::Reliable, leased.event.sequence};
        auto r = co_await answer(ack);
        co_return r;
      }
      case variant_index<msg::ReturnEdge>(): {
        if (!caps_.input_lease) co_return protocol_error(kLeaseNotAgreed);
        const auto& edge = std::get<msg::ReturnEdge>(m);
        auto& shared = *s_->shared;
        if (edge.epoch == 0 || edge.epoch != shared.controller_epoch->load()) co_return ControlResult<>{};
        {
          auto g = shared.peer_boundary.lock();
          if (!g) co_return protocol_error("返回边缘状态不可用");
          **g = PeerBoundary{edge.epoch, static_cast<uint8_t>(edge.edge), edge.position_millionths / 1'000'000.0};
        }
        shared.boundary_pending.store(true);
        co_return ControlResult<>{};
      }
      case variant_index<msg::LeaseRenew>(): {
        if (!caps_.input_lease) co_return protocol_error(kLeaseNotAgreed);
        const auto& renew = std::get<msg::LeaseRenew>(m);
        const bool renewed = seams_.lease->renew(renew.epoch, renew.sequence).has_value();
        const ControlMessage ack = msg::LeaseRenewAck{renew.epoch, renew.sequence, renewed};
        auto r = co_await answer(ack);
        co_return r;
      }
      case variant_index<msg::LeaseRenewAck>(): {
        if (!caps_.input_lease) co_return protocol_error(kLeaseNotAgreed);
        const auto& ack = std::get<msg::LeaseRenewAck>(m);
        std::optional<PendingLeaseRenewal> pending;
        {
          auto g = s_->shared->pending_lease_renewal.lock();
          if (!g) co_return protocol_error("ERR_TRANSPORT_RENEWAL_STATE_UNAVAILABLE");
          if (**g && (**g)->epoch == ack.epoch && (**g)->sequence == ack.sequence) pending = std::exchange(**g, std::nullopt);
        }
        if (pending) pending->waiter.send(ack.renewed);
        co_return ControlResult<>{};
      }
      case variant_index<msg::Heartbeat>(): {
        const uint64_t sequence = std::get<msg::Heartbeat>(m).sequence;
        // A waiting heartbeat loop answers it, with its own Heartbeat when the tick comes forward.
        const ControlMessage ack = msg::HeartbeatAck{sequence};
        auto r = co_await answer(ack);
        co_return r;
      }
      case variant_index<msg::HeartbeatAck>():
        heartbeat_answered(*s_, std::get<msg::HeartbeatAck>(m).sequence);
        co_return ControlResult<>{};
      case variant_index<msg::ClipboardText>():
        if (seams_.hooks.clipboard_sync_enabled()) seams_.hooks.apply_remote_text(std::get<msg::ClipboardText>(m).text);
        co_return ControlResult<>{};
      case variant_index<msg::FileOffer>(): seams_.hooks.on_peer_file_offer(std::get<msg::FileOffer>(m).text); co_return ControlResult<>{};
      case variant_index<msg::FileDelete>():
        seams_.hooks.on_peer_file_deleted(std::get<msg::FileDelete>(m).text);
        co_return ControlResult<>{};
      case variant_index<msg::FileListRequest>(): {
        auto files = seams_.hooks.list_shared_files();
        if (!files) co_return ControlResult<>{};
        for (auto& entry : *files) {
          if (!entry) continue;
          const ControlMessage offer = msg::FileOffer{std::move(*entry)};
          auto sent = co_await reply(offer);
          (void)sent;  // a failed offer does not stop the list
        }
        co_return ControlResult<>{};
      }
    }
    co_return ControlResult<>{};
  }

  base::Task<ControlResult<>> pointer_handoff(const msg::PointerHandoff& h) {
    auto& shared = s_->shared;
    std::optional<ControlError> failure;
    if (s_->closing->load() || h.epoch == 0 || h.epoch <= shared->highest_accepted_handoff_epoch.load()) {
      failure = ControlError::protocol("交接代次重复或已过期");
    } else {
      shared->highest_accepted_handoff_epoch.store(h.epoch);
      if (auto acquired = seams_.lease->acquire(h.epoch); !acquired) {
        failure = acquired.error();
      } else {
        const double position = h.edge ? h.position_millionths / 1'000'000.0 : 0.0;
        auto placed = co_await await_pointer_handoff(shared, edge_index(h.edge), position, h.epoch, PointerHandoffMode::Handoff);
        if (!placed) {
          if (auto dropped = seams_.lease->drop(); !dropped) co_return dropped;
          failure = placed.error();
        } else if (auto active = seams_.lease->activate(h.epoch); !active) {
          failure = active.error();
        } else {
          s_->controller_edge->store(edge_wire_code(h.edge));
          s_->handoff_changed->notify_all();
        }
      }
    }
    const ControlMessage result = msg::HandoffResult{h.epoch, true, result_text(failure)};
    auto r = co_await reply(result);
    co_return r;
  }

  base::Task<ControlResult<>> handoff_cancel(uint64_t epoch) {
    std::optional<ControlError> failure;
    if (epoch == 0 || epoch > s_->shared->highest_accepted_handoff_epoch.load()) {
      failure = ControlError::protocol("取消交接代次不匹配");
    } else {
      auto holder = seams_.lease->is_holder(epoch);
      if (!holder) co_return std::unexpected(std::move(holder.error()));
      if (*holder) {
        if (auto released = seams_.lease->release_leased_input(epoch); !released) {
          failure = released.error();
        } else {
          auto answered = co_await await_pointer_handoff(s_->shared, kNoEdge, 0.0, epoch, PointerHandoffMode::Cancel);
          if (!answered) {
            failure = answered.error();
          } else if (auto freed = seams_.lease->release(epoch); !freed) {
            failure = freed.error();
          }
        }
      }
      if (!failure) {
        s_->controller_edge->store(0);
        s_->handoff_changed->notify_all();
      }
    }
    const ControlMessage result = msg::HandoffResult{epoch, false, result_text(failure)};
    auto r = co_await reply(result);
    co_return r;
  }

  std::shared_ptr<ControlSession> s_;
  DispatcherSeams& seams_;
  Capabilities caps_;
  bool release_seen_ = false;
  bool answered_ = false;  // something read since the stream was last drained was answered
};

}  // namespace

std::shared_ptr<DispatcherLease> session_lease_seam(std::shared_ptr<InputLeaseState> lease, input::Injector& injector) {
  return std::make_shared<SessionLeaseSeam>(std::move(lease), injector);
}

base::Task<ControlResult<>> await_pointer_handoff(std::shared_ptr<SharedControlState> shared, uint8_t edge, double position,
                                                  uint64_t epoch, PointerHandoffMode mode) {
  using namespace asio::experimental::awaitable_operators;
  auto [tx, rx] = base::one_shot<base::Status>();
  {
    auto g = shared->pointer_handoff_request.lock();
    if (!g) co_return protocol_error("指针交接队列不可用");
    if (**g) co_return protocol_error("指针交接尚未完成");
    **g = PointerHandoffRequest{edge, position, epoch, std::move(tx), mode};
  }
  {
    std::lock_guard lk(shared->pacer_wake_mu);
    if (shared->pacer_wake) shared->pacer_wake();
  }
  auto clock = control_clock();
  auto outcome = co_await (rx.receive() || clock->sleep_for(kPointerHandoffTimeout));
  if (outcome.index() == 1) {
    // Timed out: take our own request back so the next handoff finds the slot free.
    std::optional<PointerHandoffRequest> stale;
    if (auto g = shared->pointer_handoff_request.lock(); g && **g && (**g)->epoch == epoch) stale = std::exchange(**g, std::nullopt);
    co_return protocol_error("物理指针交接超时");
  }
  auto& reply = std::get<0>(outcome);
  if (!reply) co_return protocol_error("物理指针交接已取消");
  if (!*reply) co_return std::unexpected(ControlError::injection(reply->error()));
  co_return ControlResult<>{};
}

base::Task<ControlResult<>> control_frame_dispatcher(std::shared_ptr<ControlSession> session, net::quic::RecvStream& recv,
                                                     DispatcherSeams& seams) {
  Dispatcher dispatcher(std::move(session), seams);
  if (seams.home) co_return co_await base::run_on(*seams.home, dispatcher.run(recv));
  auto r = co_await dispatcher.run(recv);
  co_return r;
}

base::Task<ControlResult<>> control_session_task(std::shared_ptr<ControlSession> session, std::unique_ptr<net::quic::RecvStream> recv,
                                                 DispatcherSeams seams) {
  if (!seams.lease) seams.lease = session_lease_seam(session->lease, input::system_injector());
  if (!seams.lease->offer_controller_platform(peer_runtime_platform(*session)))
    co_return protocol_error("ERR_TRANSPORT_CONTROLLER_PLATFORM_CHANGED");
  LeaseDropGuard guard{seams.lease};
  auto result = co_await control_frame_dispatcher(session, *recv, seams);
  if (auto dropped = seams.lease->drop(); !dropped) co_return std::unexpected(std::move(dropped.error()));
  co_return result;
}

}  // namespace danvelo::control
