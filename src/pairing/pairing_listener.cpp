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

  const uint16_t port = options.listen_port;
  log(fmt::format("listener bind_start port={}", port));
  auto listener = platform::TcpListener::bind_any(port, 128);
  if (!listener) {
    record_listener_error(*service, fmt::format("无法监听配对端口 {}：{}", port, listener.error().text));
    return service;
  }
  if (auto st = listener->set_nonblocking(true); !st) {
    record_listener_error(*service, fmt::format("无法设置配对监听模式：{}", st.error().text));
    return service;
  }
  service->bound_port.store(listener->local_port());
  service->listener_ready.store(true);
  log(fmt::format("listener ready port={}", listener->local_port()));
  if (auto error = service->listener_error.lock()) (*error)->reset();
  try {
    std::thread thread = base::spawn_named("danvelo-pairing-listener",
                                           [service, l = std::make_shared<platform::TcpListener>(std::move(*listener))]() mutable {
                                             run_pairing_accept_loop(std::move(service), std::move(*l));
                                           });
    thread.detach();
  } catch (const std::system_error& e) {
    record_listener_error(*service, fmt::format("无法启动配对监听线程：{}", e.what()));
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
        std::this_thread::sleep_for(kAcceptPollInterval);
        continue;
      }
      // A connection that went away while queued: take the next one.
      if (kind == platform::IoErrorKind::ConnectionAborted || kind == platform::IoErrorKind::ConnectionReset) continue;
      if (kind == platform::IoErrorKind::Transient) {
        backoff = backoff.count() == 0 ? kAcceptRetryFirst : std::min(backoff * 2, kAcceptRetryMax);
        log(fmt::format("listener accept_retry error={} backoff_ms={}", accepted.error().text, backoff.count()));
        std::this_thread::sleep_for(backoff);
        continue;
      }
      record_listener_error(*service, fmt::format("配对监听已停止：{}", accepted.error().text));
      return;
    }
    backoff = std::chrono::milliseconds{0};
    const std::string source = platform::format_socket_address(accepted->peer);
    if (!is_pairing_lan_address(accepted->peer.address())) {
      log(fmt::format("incoming ignored source={} reason=non_lan", source));
      continue;
    }
    log(fmt::format("incoming accepted source={}", source));
    auto created = create_pairing_session(*service, PairingDirection::Incoming, std::nullopt, accepted->peer.address().to_string());
    if (!created) {
      log(fmt::format("incoming rejected source={} error={}", source, format_pairing_error(created.error())));
      continue;
    }
    const std::string session_id = created->session_id;
    try {
      auto stream = std::make_shared<platform::TcpStream>(std::move(accepted->stream));
      auto receiver = std::make_shared<DecisionReceiver>(std::move(created->decisions));
      std::thread thread = base::spawn_named("danvelo-pair-in-" + session_log_label(session_id), [service, session_id, stream, receiver] {
        incoming_pairing_thread(service, session_id, std::move(*stream), std::move(*receiver));
      });
      thread.detach();
    } catch (const std::system_error& e) {
      fail_pairing_session(*service, session_id, fmt::format("无法启动配对线程：{}", e.what()));
      release_decision_channel(*service, session_id);
    }
  }
}

}  // namespace danvelo::pairing
