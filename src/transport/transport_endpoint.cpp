#include "transport/transport_endpoint.h"

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "transport/outgoing_session.h"
#include "transport/transport_status.h"

namespace danvelo::transport {
using namespace asio::experimental::awaitable_operators;
namespace {

void log(std::string message) { diagnostics::log_line(kTransportLogTarget, std::move(message)); }

std::optional<asio::ip::address> parse_ip(const std::string& text) {
  asio::error_code ec;
  auto address = asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return address;
}

void set_endpoint_error(TransportService& service, std::optional<std::string> error) {
  if (auto slot = service.endpoint_error.lock()) **slot = std::move(error);
}


}  // namespace

net::quic::TransportSettings transport_settings() {
  net::quic::TransportSettings s;
  s.idle_timeout = std::chrono::milliseconds(10'000);
  s.keep_alive = std::chrono::milliseconds(1'000);
  s.initial_rtt = std::chrono::microseconds(5'000);
  s.max_bidi_streams = 8;
  s.max_uni_streams = 16;
  s.stream_receive_window = 2 * 1024 * 1024;
  s.receive_window = 4 * 1024 * 1024;
  s.send_window = 4 * 1024 * 1024;
  s.datagram_receive_buffer = 65'536;
  s.datagram_send_buffer = 65'536;
  // The session's packets are few and small: each one's acknowledgement leaves with what this
  // side writes next (an answer, or at once when nothing will answer it), not in a packet of its
  // own an eighth of a round trip later.
  s.ack_threshold = 1;
  return s;
}

net::quic::EndpointConfig transport_endpoint_config(std::string bind_address, uint16_t port) {
  net::quic::EndpointConfig c;
  c.bind_address = std::move(bind_address);
  c.port = port;
  c.alpn = std::string(kTransportAlpn);
  c.certificate_name = std::string(kTransportServerName);
  c.transport = transport_settings();
  c.socket_buffer_bytes = kTransportSocketBufferBytes;
  return c;
}

std::string quic_endpoint_init_error(std::string_view e) { return fmt::format("无法初始化 QUIC 极速端点：{}", e); }

std::string endpoint_build_error_text(const net::quic::EndpointError& error, std::string_view address) {
  using S = net::quic::EndpointError::Stage;
  switch (error.stage) {
    case S::Certificate: return fmt::format("无法生成 QUIC 临时证书：{}", error.text);
    case S::ServerTls: return fmt::format("无法配置 QUIC TLS 服务端：{}", error.text);
    case S::ClientTls: return fmt::format("QUIC TLS 客户端配置无效：{}", error.text);
    case S::Socket: return fmt::format("无法创建高吞吐 UDP Socket：{}", error.text);
    case S::Bind: return fmt::format("无法监听 UDP {}：{}", address, error.text);
    case S::Endpoint: return quic_endpoint_init_error(error.text);
  }
  return quic_endpoint_init_error(error.text);
}

base::Result<BuiltEndpoint> build_transport_endpoint(const base::Executor& executor, const EndpointFactory& factory,
                                                     const std::string& bind_address, uint16_t port,
                                                     bool* port_in_use, std::weak_ptr<TransportService> standing_of) {
  auto config = transport_endpoint_config(bind_address, port);
  if (!standing_of.expired()) {
    // The endpoint holds attempts by the transport's standing of their source; what it drops is
    // counted in the limited log.
    config.source_standing = [standing_of](const std::string& ip) -> uint8_t {
      auto service = standing_of.lock();
      return service ? static_cast<uint8_t>(endpoint_source_standing(*service, ip)) : 1;
    };
    config.on_attempt_dropped = [standing_of](const std::string& ip, bool held) {
      if (auto service = standing_of.lock())
        log_source_line(*service, ip, fmt::format("event=quic_attempt_dropped source={} reason={}", ip,
                                                  held ? "replaced_by_newcomer" : "pending_attempts_full"));
    };
    // The peer a dial waits on is heard (its network is back): the dial starts afresh at once.
    config.on_dialled_peer_heard = [](const std::string& ip) { (void)redial_outgoing_heard(ip); };
    // Any source heard so: the reconnection loop looks whose address it is (a placed computer
    // that woke up).
    config.on_stray_datagram = [standing_of](const std::string& ip) {
      auto service = standing_of.lock();
      if (!service || !service->heard.note(ip, service->clock().now())) return;
      service->source_heard->notify_all();
      (void)end_retry_delays_heard(ip);
    };
  }
  auto made = factory ? factory(executor, config) : net::quic::make_endpoint(executor, config);
  if (port_in_use) *port_in_use = !made && made.error().port_in_use();
  if (!made) return base::fail(endpoint_build_error_text(made.error(), fmt::format("{}:{}", bind_address, port)));
  return BuiltEndpoint{std::move(*made), ClientConfig{std::string(kTransportServerName)}};
}

bool is_transport_lan_address(const asio::ip::address& address) {
  if (address.is_v4()) {
    auto b = address.to_v4().to_bytes();
    if (b[0] == 10 || b[0] == 127) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 0x10) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    return false;
  }
  auto v6 = address.to_v6();
  if (v6.is_loopback()) return true;
  auto b = v6.to_bytes();
  uint16_t first = static_cast<uint16_t>((b[0] << 8) | b[1]);
  return (first & 0xFFC0) == 0xFE80 || (first & 0xFE00) == 0xFC00;
}

base::Task<void> endpoint_accept_loop(TransportServiceHandle service) {
  const std::string address = fmt::format("{}:{}", service->options.bind_address, service->options.port);
  log("event=endpoint_bind_start address=" + address);
  // A port another program holds is tried again until it is free; any other failure ends the loop.
  std::optional<std::string> last_error;
  base::Result<BuiltEndpoint> built = base::fail(std::string());
  for (;;) {
    bool in_use = false;
    built = build_transport_endpoint(service->executor, service->options.endpoint_factory, service->options.bind_address,
                                     service->options.port, &in_use, service);
    if (built) break;
    if (built.error() != last_error) log("event=endpoint_bind_failed error=" + built.error());
    last_error = built.error();
    // The port is listed before the status goes out, so the error and its cause are seen together.
    (void)record_port_in_use(*service, service->options.port, in_use);
    set_endpoint_error(*service, built.error());
    publish_transport_status(*service);
    if (!in_use) co_return;
    asio::steady_timer wait(service->executor, kBindRetryInterval);
    (void)co_await (wait.async_wait(base::as_tuple_task) || service->stop.wait());
    if (service->stop.load()) co_return;
  }
  (void)record_port_in_use(*service, service->options.port, false);  // published with the ready endpoint below
  auto endpoint = built->endpoint;
  log(fmt::format("event=endpoint_ready udp_port={}", service->options.port));
  // The error changes with the slot, under the slot's lock (a dial reads both under it), so the
  // endpoint and its error are always seen together; each change is logged before it is seen.
  {
    auto slot = service->endpoint_slot.lock();
    set_endpoint_error(*service, std::nullopt);
    if (slot) **slot = EndpointSlot{endpoint, built->client};
  }
  publish_transport_status(*service);

  for (;;) {
    auto attempt = co_await endpoint->accept();
    if (!attempt) {
      diagnostics::log_text(kTransportLogTarget, "event=endpoint_stopped");
      {
        auto slot = service->endpoint_slot.lock();
        set_endpoint_error(*service, std::string("QUIC 端点已停止"));
        if (slot) (*slot)->reset();
      }
      publish_transport_status(*service);
      co_return;
    }
    const std::string remote = attempt->remote_address();
    const std::string source = attempt->remote_ip();
    auto ip = parse_ip(source);
    if (!ip || !is_transport_lan_address(*ip)) {
      log_source_line(*service, source, fmt::format("event=incoming_refused remote={} reason=non_lan", remote));
      attempt->refuse();
      continue;
    }
    log_source_line(*service, source, "event=incoming_accepted remote=" + remote);
    const SourceVouch vouch = incoming_source_standing(*service, source);
    auto id = create_transport_session(*service, TransportDirection::Incoming, remote, std::nullopt, vouch.standing, vouch.device_id);
    if (!id) {
      log_source_line(*service, source, fmt::format("event=incoming_refused remote={} reason={}", remote, id.error()));
      attempt->refuse();
      continue;
    }
    if (service->hooks().run_incoming_session) service->hooks().run_incoming_session(service, *id, std::move(attempt));
  }
}

}  // namespace danvelo::transport
