#include "control/control_session.h"

#include "control/control_clock.h"

namespace danvelo::control {

std::shared_ptr<ControlSession> create_control_session(const base::Executor& ex, std::unique_ptr<net::quic::SendStream> send,
                                                       std::shared_ptr<transport::SessionMetrics> metrics) {
  auto queue = std::make_shared<ReliableInputQueue>();
  auto channel = std::make_shared<HighPriorityChannel>(queue);
  asio::co_spawn(ex, control_writer_task(std::move(send), channel, queue, metrics), asio::detached);
  auto session = std::make_shared<ControlSession>();
  session->writer = std::make_shared<ControlWriterHandle>(channel, queue, metrics);
  session->last_received = std::make_shared<base::PoisonableMutex<base::Instant>>(control_clock()->now());
  session->metrics = std::move(metrics);
  session->lease = std::make_shared<InputLeaseState>();
  return session;
}

ClosingExchange::ClosingExchange(ControlSession& session) : count_(session.closing_exchanges), done_(session.exchanges_done) {
  count_->fetch_add(1);
}

ClosingExchange::~ClosingExchange() {
  count_->fetch_sub(1);
  done_->notify_all();
}

base::Task<void> closing_exchanges_done(ControlSession& session) {
  for (;;) {
    auto waiter = session.exchanges_done->subscribe();
    if (session.closing_exchanges->load() == 0) co_return;
    if (!co_await waiter.wait()) co_return;
  }
}

base::Task<ControlResult<>> send_control_frame(ControlSession& session, std::string text) {
  if (session.closing->load()) co_return ControlResult<>{};
  const ControlMessage offer = msg::FileOffer{std::move(text)};
  auto r = co_await queue_control_frame(*session.writer, offer);
  co_return r;
}

std::pair<uint64_t, uint64_t> control_queue_depths(ControlSession& session) { return writer_queue_depths(*session.writer); }

std::optional<PointerHandoffRequest> take_pending_pointer_handoff(ControlSession& session) {
  auto g = session.shared->pointer_handoff_request.lock();
  if (!g) return std::nullopt;
  return std::exchange(**g, std::nullopt);
}

std::pair<uint8_t, double> take_peer_boundary(ControlSession& session) {
  auto& shared = *session.shared;
  if (!shared.boundary_pending.load()) return {kNoEdge, 0.0};
  PeerBoundary read;
  {
    auto g = shared.peer_boundary.lock();
    if (!g) return {kNoEdge, 0.0};
    read = **g;
    (*g)->edge = kNoEdge;
  }
  if (read.edge == kNoEdge) return {kNoEdge, 0.0};
  shared.boundary_pending.store(false);
  if (read.epoch == 0 || read.epoch != shared.controller_epoch->load()) return {kNoEdge, 0.0};
  return {read.edge, read.position};
}

}  // namespace danvelo::control
