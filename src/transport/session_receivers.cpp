#include "transport/session_receivers.h"

#include <fmt/format.h>

#include <limits>
#include <random>
#include <vector>

#include "base/async_task.h"
#include "control/control_clock.h"
#include "control/control_dispatcher.h"
#include "control/control_session.h"
#include "control/heartbeat.h"
#include "control/pointer_receiver.h"
#include "control/pointer_session_port.h"
#include "diagnostics/log.h"
#include "transport/transport_queries.h"
#include "transport/transport_status.h"

namespace danvelo::transport {
using namespace asio::experimental::awaitable_operators;
namespace {

// Wakes `done` once `task` has ended, however it ended. Waking only after the end is recorded
// matters: a wake from inside the task's own body could come before finished() says so, and the
// waiter, seeing nothing finished, would sleep through the end.
template <class T>
base::Task<void> wake_when_done(base::TaskHandle<T> task, std::shared_ptr<base::Notify> done) {
  (void)co_await task.join();
  done->notify_all();
}

// The control stream's receive half as the control task sees it, shared with the receivers: they
// keep the stream until the connection is closed, so the end of the task (a bad frame, say) does
// not stop the stream while the session's writer and heartbeat still use its send half.
class SharedRecvStream final : public net::quic::RecvStream {
 public:
  explicit SharedRecvStream(std::shared_ptr<net::quic::RecvStream> stream) : stream_(std::move(stream)) {}
  int64_t id() const override { return stream_->id(); }
  base::Task<base::Result<net::quic::Bytes>> read_some(size_t max) override { return stream_->read_some(max); }
  base::Task<base::Result<size_t>> read_into(std::span<uint8_t> out) override { return stream_->read_into(out); }
  base::Task<base::Status> read_exact(std::span<uint8_t> out) override { return stream_->read_exact(out); }
  void stop(uint64_t code) override { stream_->stop(code); }
  void nothing_to_answer() override { stream_->nothing_to_answer(); }

 private:
  std::shared_ptr<net::quic::RecvStream> stream_;
};

base::Task<ReceiverResult> control_stream_body(TransportServiceHandle service, std::shared_ptr<control::ControlSession> session,
                                               std::unique_ptr<net::quic::RecvStream> recv, PeerIdentity peer,
                                               std::optional<base::Executor> home) {
  control::DispatcherSeams seams;
  seams.home = std::move(home);
  if (const auto& configure = service->hooks().dispatcher_hooks) configure(seams.hooks, peer.device_id);
  if (const auto& files = service->hooks().file_dispatcher_hooks; files && !peer.device_id.empty())
    files(seams.hooks, peer.device_id, peer.display_name);
  auto result = co_await control::control_session_task(session, std::move(recv), std::move(seams));
  if (!result) co_return std::unexpected(control::format_control_error(result.error()));
  co_return ReceiverResult();
}

base::Task<ReceiverResult> heartbeat_body(std::shared_ptr<net::quic::Connection> connection,
                                          std::shared_ptr<control::ControlSession> session) {
  auto result = co_await control::heartbeat_loop(connection, session);
  co_return result;
}

base::Task<ReceiverResult> pointer_body(std::shared_ptr<net::quic::Connection> connection, std::shared_ptr<SessionMetrics> metrics,
                                        std::shared_ptr<control::ControlSession> session) {
  auto port = control::control_session_pointer_port(session);
  auto result = co_await control::pointer_receiver(connection, metrics, port);
  if (!result) co_return std::unexpected(result.error());
  co_return ReceiverResult();
}

base::Task<void> clipboard_body(TransportServiceHandle service, std::shared_ptr<net::quic::Connection> connection, std::string device_id) {
  const auto& acceptor = service->hooks().clipboard_image_acceptor;
  if (!acceptor) co_return;
  co_await acceptor(connection, device_id);
}

ReceiverResult from_outcome(const base::TaskOutcome<ReceiverResult>& outcome, std::string_view failed_prefix) {
  if (outcome) return *outcome;
  return std::unexpected(fmt::format("{}{}", failed_prefix, outcome.error().text));
}

}  // namespace

uint64_t rtt_micros(std::chrono::nanoseconds rtt) {
  if (rtt.count() <= 0) return 0;
  const auto ns = static_cast<uint64_t>(rtt.count());
  return ns / 1000;  // int64 nanoseconds always fit; the saturation guards a wider source
}

base::Task<ReceiverResult> start_session_receivers(std::unique_ptr<net::quic::RecvStream> recv, TransportServiceHandle service,
                                                   std::shared_ptr<control::ControlSession> session,
                                                   std::shared_ptr<net::quic::Connection> connection,
                                                   std::shared_ptr<SessionMetrics> metrics, PeerIdentity peer) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<base::Notify>();

  auto pointer_task = pointer_body(connection, metrics, session);
  auto pointer = base::spawn(ex, std::move(pointer_task));
  auto heartbeat_task = heartbeat_body(connection, session);
  auto heartbeat = base::spawn(ex, std::move(heartbeat_task));
  auto listener_task = peer_edge_notify_listener(session->handoff_changed, service);
  auto listener = base::spawn(ex, std::move(listener_task));
  auto clipboard_task = clipboard_body(service, connection, peer.device_id);
  auto clipboard = base::spawn(ex, std::move(clipboard_task));
  // The control stream is read by a task of its own, so that the three can be watched alike.
  std::shared_ptr<net::quic::RecvStream> stream = std::move(recv);
  std::unique_ptr<net::quic::RecvStream> shared_recv = std::make_unique<SharedRecvStream>(stream);
  auto control_task = control_stream_body(service, session, std::move(shared_recv), std::move(peer),
                                           connection->home_executor());
  auto control = base::spawn(ex, std::move(control_task));
  for (const auto* watched_task : {&control, &heartbeat, &pointer})
    asio::co_spawn(ex, wake_when_done(*watched_task, done), asio::detached);

  const std::array<const base::TaskHandle<ReceiverResult>*, 3> watched{&control, &heartbeat, &pointer};
  thread_local std::minstd_rand rng{std::random_device{}()};
  size_t first = watched.size();
  for (;;) {
    auto waiter = done->subscribe();
    const size_t start = rng() % watched.size();
    for (size_t k = 0; k < watched.size() && first == watched.size(); ++k) {
      const size_t i = (start + k) % watched.size();
      if (watched[i]->finished()) first = i;
    }
    if (first != watched.size()) break;
    if (!co_await waiter.wait()) break;
  }

  ReceiverResult result;
  if (first == watched.size()) {
    result = std::unexpected(std::string("cancelled"));
  } else {
    auto outcome = co_await watched[first]->join();
    if (first == 0)
      result = outcome ? *outcome : ReceiverResult(std::unexpected(outcome.error().text));
    else if (first == 1)
      result = from_outcome(outcome, "心跳任务异常：");
    else
      result = from_outcome(outcome, "鼠标接收任务异常：");
  }

  // A peer that closed in order took its lease with its side of the session.
  if (auto info = connection->close_info();
      info && info->by_peer && info->kind == net::quic::CloseInfo::Kind::Application && info->code == 0)
    session->shared->peer_ended.request();
  // After this side acknowledged the peer's closing notice, the peer closes first: this side
  // closes only once what it wrote is acknowledged, or after kPeerCloseLinger.
  if (session->shared->peer_ended.load() && !connection->close_info()) {
    auto clock = control::control_clock();
    auto peer_closed = connection->closed();
    auto acknowledged = connection->sent_data_acknowledged();
    auto linger = clock->sleep_until(clock->now() + kPeerCloseLinger);
    (void)co_await (std::move(peer_closed) || std::move(acknowledged) || std::move(linger));
  }
  connection->close(kCloseReceiverStopped.code, kCloseReceiverStopped.reason);
  pointer.cancel();
  heartbeat.cancel();
  listener.cancel();
  clipboard.cancel();
  control.cancel();
  stream.reset();  // after the close: stopping a closed connection's stream sends nothing
  if (session->closing->load()) result = ReceiverResult();
  co_return result;
}

base::Task<void> peer_edge_notify_listener(std::shared_ptr<base::Notify> handoff_changed, TransportServiceHandle service) {
  for (;;) {
    auto waiter = handoff_changed->subscribe();
    if (!co_await waiter.wait()) co_return;
    diagnostics::log_text(kTransportLogTarget, "event=peer_edge_changed_notify emitting_status");
    publish_transport_status(*service);
  }
}

base::Task<void> status_emitter_task(TransportServiceHandle service) {
  auto clock = control::control_clock();
  auto next = clock->now();
  for (;;) {
    // Nothing to report while no session is live: asleep until one is; the first tick then comes
    // at once.
    if (!has_live_sessions(*service)) {
      if (!co_await base::wait_until_ready(service->live_added, service->stop,
                                           [&service]() -> std::optional<bool> { return has_live_sessions(*service); }))
        co_return;
      next = clock->now();
    }
    if (next > clock->now()) {
      auto slept = co_await (clock->sleep_until(next) || service->stop.wait());
      if (slept.index() != 0 || !std::get<0>(slept)) co_return;
    }
    next += kStatusTickPeriod;
    if (next <= clock->now()) next = clock->now() + kStatusTickPeriod;  // missed ticks are skipped
    if (service->stop.load()) co_return;
    size_t sessions = 0;
    {
      auto table = service->live.lock();
      if (!table) continue;
      for (const auto& [id, handles] : **table) {
        ++sessions;
        if (handles.metrics && handles.connection) record_rtt_sample(*handles.metrics, rtt_micros(handles.connection->rtt()));
        if (handles.metrics && handles.control && service->hooks().control_queue_depths) {
          auto [high, reliable] = service->hooks().control_queue_depths(*handles.control);
          raise_peak(handles.metrics->high_priority_queue_peak, high);
          raise_peak(handles.metrics->reliable_input_queue_peak, reliable);
        }
      }
    }
    if (sessions > 0) emit_transport_status(*service);
  }
}

}  // namespace danvelo::transport
