#include "control/peer_notices.h"

#include "control/control_clock.h"
#include "control/control_session.h"
#include "diagnostics/log.h"
#include "transport/close_codes.h"

namespace danvelo::control {
namespace {

using namespace asio::experimental::awaitable_operators;
using base::Task;


Task<ControlResult<>> exchange_notice(ControlSession& s, bool revocation) {
  auto clock = control_clock();
  base::Notify& acked = revocation ? *s.trust_revocation_acked : *s.release_acked;
  auto waiter = acked.subscribe();  // armed before the notice goes out
  ControlMessage notice = revocation ? ControlMessage(msg::TrustRevocation{}) : ControlMessage(msg::Release{});
  auto sent = co_await (queue_control_frame(*s.writer, notice) || clock->sleep_until(clock->now() + kNoticeSendDeadline));
  if (sent.index() == 1)
    co_return transport_error(revocation ? "ERR_TRANSPORT_STOP_PAIR_SEND_TIMEOUT" : "ERR_TRANSPORT_RELEASE_SEND_TIMEOUT");
  if (auto& written = std::get<0>(sent); !written) co_return std::unexpected(written.error());
  auto ack = co_await (waiter.wait() || clock->sleep_until(clock->now() + kNoticeAckDeadline));
  if (ack.index() == 1 || !std::get<0>(ack))
    co_return transport_error(revocation ? "ERR_TRANSPORT_STOP_PAIR_ACK_TIMEOUT" : "ERR_TRANSPORT_RELEASE_ACK_TIMEOUT");
  co_return ControlResult<>{};
}

}  // namespace

void stop_revoked_peer_input(ControlSession& session, input::Injector& injector) {
  session.closing->store(true);
  if (!session.lease) return;
  if (auto closed = close_input_lease(*session.lease, injector); !closed)
    diagnostics::log_line("transport.lease", "event=release_failed error=" + closed.error().display());
}

Task<void> notify_peer_release_task(std::shared_ptr<net::quic::Connection> connection, std::shared_ptr<ControlSession> session) {
  ControlSession& s = *session;
  auto negotiated = s.protocol.get();
  const bool revocation = negotiated && negotiated->has(capability::kTrustRevocation);
  std::optional<ClosingExchange> exchange(std::in_place, s);
  s.closing->store(true);
  auto outcome = co_await exchange_notice(s, revocation);
  exchange.reset();
  if (outcome) {
    auto g = co_await s.sender_stream->lock.lock();
    if (g) s.sender_stream->state = input::InputStreamState{};
  } else {
    diagnostics::log_line("transport", "notify peer trust revocation failed error=" + outcome.error().display());
  }
  connection->close(transport::kCloseTrustRevoked.code, transport::kCloseTrustRevoked.reason);
}

Task<void> send_file_offer_task(std::shared_ptr<ControlSession> session, std::string offer) {
  (void)co_await send_control_frame(*session, std::move(offer));
}

Task<void> request_peer_file_list(std::shared_ptr<ControlSession> session) {
  if (session->closing->load()) co_return;
  const ControlMessage request = msg::FileListRequest{};
  (void)co_await queue_control_frame(*session->writer, request);
}

Task<void> send_file_delete(std::shared_ptr<ControlSession> session, std::string text) {
  if (session->closing->load()) co_return;
  const ControlMessage notice = msg::FileDelete{std::move(text)};
  (void)co_await queue_control_frame(*session->writer, notice);
}

}  // namespace danvelo::control
