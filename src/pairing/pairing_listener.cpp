#include "pairing/pairing_listener.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "base/thread.h"
#include "diagnostics/log.h"
#include "identity/device_id.h"
#include "pairing/pairing_session.h"
#include "pairing/pairing_status.h"

namespace danvelo::pairing {
namespace {

void log(std::string message) { diagnostics::log_line(kPairingLogTarget, std::move(message)); }

// Binds the pairing port and makes the listener ready, or records why not. `in_use` tells
// whether another socket holds the port; a failure that repeats the last one is not recorded
// again.
std::optional<platform::TcpListener> open_pairing_port(PairingService& service, bool& in_use) {
  const uint16_t port = service.options.listen_port;
  in_use = false;
  std::string failure;
  auto listener = platform::TcpListener::bind_any(port, 128);
  if (!listener) {
    in_use = listener.error().kind == platform::IoErrorKind::AddrInUse;
    failure = fmt::format("ERR_PAIRING_LISTENER: cannot listen on pairing port {}: {}", port, listener.error().text);
  } else if (auto st = listener->set_nonblocking(true); !st) {
    failure = fmt::format("ERR_PAIRING_LISTENER: cannot set the pairing listener's mode: {}", st.error().text);
  }
  if (!failure.empty()) {
    const uint16_t held = in_use ? port : 0;
    const bool repeated = listener_error_snapshot(service) == failure && service.listener_port_in_use.load() == held;
    service.listener_port_in_use.store(held);
    if (!repeated) record_listener_error(service, std::move(failure));
    return std::nullopt;
  }
  service.bound_port.store(listener->local_port());
  service.listener_port_in_use.store(0);
  log(fmt::format("listener ready port={}", listener->local_port()));
  if (auto error = service.listener_error.lock()) (*error)->reset();
  service.set_listener_ready(true);
  emit_pairing_status(service);
  return std::move(*listener);
}

// The thread's work: the bind again every kPairingBindRetryInterval while another socket holds
// the port, then the accept loop.
void pairing_listener_thread(PairingServiceHandle service, std::optional<platform::TcpListener> listener) {
  while (!listener) {
    if (service->listener_stop.wait_for(kPairingBindRetryInterval)) return;
    bool in_use = false;
    listener = open_pairing_port(*service, in_use);
    if (!listener && !in_use) return;
  }
  run_pairing_accept_loop(std::move(service), std::move(*listener));
}

}  // namespace

PairingServiceHandle start_pairing_listener(const std::filesystem::path& app_data_dir,
                                            std::shared_ptr<identity::IdentityStore> identity, runtime::AppHandle* app,
                                            PairingServiceOptions options) {
  std::shared_ptr<TrustedDeviceStore> store;
  std::optional<std::string> store_error;
  if (auto loaded = load_trusted_store(app_data_dir)) {
    log("trusted store ready");
    store = std::move(*loaded);
  } else {
    store_error = format_pairing_error(loaded.error());
    log(fmt::format("trusted store failed error={}", *store_error));
  }
  std::string fingerprint;
  if (identity) {
    if (auto summary = identity::device_identity_summary(*identity)) fingerprint = summary->fingerprint;
  }
  auto service = std::make_shared<PairingService>(app, std::move(identity), std::move(store),
                                                  identity::derive_device_code(fingerprint), options);
  if (auto error = service->listener_error.lock()) **error = store_error;
  if (!service->trusted_store) return service;

  log(fmt::format("listener bind_start port={}", options.listen_port));
  bool in_use = false;
  auto listener = open_pairing_port(*service, in_use);
  if (!listener && !in_use) return service;
  try {
    (void)service->threads.spawn("danvelo-pairing-listener", [service, l = std::make_shared<std::optional<platform::TcpListener>>(
                                                                           std::move(listener))]() mutable {
      pairing_listener_thread(std::move(service), std::move(*l));
    });
  } catch (const std::system_error& e) {
    service->listener_port_in_use.store(0);
    record_listener_error(*service, fmt::format("ERR_PAIRING_LISTENER: cannot start the pairing listener thread: {}", e.what()));
  }
  return service;
}

void run_pairing_accept_loop(PairingServiceHandle service, platform::TcpListener listener) {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    if (service->listener_stop.load()) return;
    auto accepted = listener.accept();
    if (!accepted) {
      const auto kind = accepted.error().kind;
      if (kind == platform::IoErrorKind::WouldBlock) {
        const int wake = service->listener_stop.fd();
        auto waited = listener.wait_for_connection(wake, wake >= 0 ? std::chrono::milliseconds{-1} : kStopFallbackCheck);
        if (waited) continue;
        record_listener_error(*service, fmt::format("ERR_PAIRING_LISTENER: the pairing listener stopped: {}", waited.error().text));
        return;
      }
      // A connection that went away while queued: take the next one.
      if (kind == platform::IoErrorKind::ConnectionAborted || kind == platform::IoErrorKind::ConnectionReset) continue;
      if (kind == platform::IoErrorKind::Transient) {
        backoff = backoff.count() == 0 ? kAcceptRetryFirst : std::min(backoff * 2, kAcceptRetryMax);
        log(fmt::format("listener accept_retry error={} backoff_ms={}", accepted.error().text, backoff.count()));
        if (service->listener_stop.wait_for(backoff)) return;
        continue;
      }
      record_listener_error(*service, fmt::format("ERR_PAIRING_LISTENER: the pairing listener stopped: {}", accepted.error().text));
      return;
    }
    backoff = std::chrono::milliseconds{0};
    const std::string source = platform::format_socket_address(accepted->peer);
    // Nothing is proven about the peer yet: its lines share the limits of its address.
    const std::optional<std::string> address = accepted->peer.address().to_string();
    if (!is_pairing_lan_address(accepted->peer.address())) {
      log_pairing_line(*service, address, fmt::format("incoming ignored source={} reason=non_lan", source), true);
      continue;
    }
    log_pairing_line(*service, address, fmt::format("incoming accepted source={}", source));
    auto created = create_pairing_session(*service, PairingDirection::Incoming, std::nullopt, *address);
    if (!created) {
      log_pairing_line(*service, address,
                       fmt::format("incoming rejected source={} error={}", source, format_pairing_error(created.error())), true);
      continue;
    }
    const std::string session_id = created->session_id;
    try {
      auto stream = std::make_shared<platform::TcpStream>(std::move(accepted->stream));
      auto receiver = std::make_shared<DecisionReceiver>(std::move(created->decisions));
      const bool started = service->threads.spawn("danvelo-pair-in-" + session_log_label(session_id), [service, session_id, stream, receiver] {
        incoming_pairing_thread(service, session_id, std::move(*stream), std::move(*receiver));
      });
      if (!started) {
        mark_expired(*service, session_id);
        release_decision_channel(*service, session_id);
        return;
      }
    } catch (const std::system_error& e) {
      fail_pairing_session(*service, session_id, fmt::format("无法启动配对线程：{}", e.what()));
      release_decision_channel(*service, session_id);
    }
  }
}

}  // namespace danvelo::pairing
