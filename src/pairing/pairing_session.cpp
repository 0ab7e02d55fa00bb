#include "pairing/pairing_session.h"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/result.h"
#include "base/unicode.h"
#include "diagnostics/log.h"
#include "pairing/flash_setting.h"
#include "pairing/pairing_status.h"
#include "pairing/protocol_handshake.h"
#include "platform/files.h"

namespace danvelo::pairing {
namespace {

void log(std::string message) { diagnostics::log_line(kPairingLogTarget, std::move(message)); }

PairingError io_error(const platform::IoError& e) { return PairingError::io(e.text); }

// Room for one more entry beyond the store file as it is now.
constexpr size_t kTrustEntryRoom = 1024;

// Whether the store's file can be written now, with room for one more entry.
base::Status check_trust_room(const TrustedDeviceStore& store) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(store.path(), ec);
  return platform::check_atomic_write_room(store.path(), (ec ? 0 : static_cast<size_t>(size)) + kTrustEntryRoom);
}

// A Reject that arrives before the peer confirmed.
void record_remote_reject(PairingService& service, std::string_view session_id, PairingRole role,
                          const PairingControl& control) {
  PairingRejectCode code;
  if (!control.code.empty()) {
    code = parse_reject_code(control.code);
  } else if (control.reason.find("不允许闪连") != std::string::npos) {
    code = PairingRejectCode::FlashConnectDisallowed;
  } else if (control.reason.find("配对码") != std::string::npos) {
    code = PairingRejectCode::DeviceCodeMismatch;
  } else {
    code = role == PairingRole::Initiator ? PairingRejectCode::PeerRejected : PairingRejectCode::InitiatorCancelled;
  }
  // The peer's reason is shown: capped and without controls that could disguise it.
  const std::string reason = base::sanitize_peer_text(control.reason, kMaxPeerReasonChars);
  log(fmt::format("session={} remote_decision=reject code={} reason={}", session_log_label(session_id),
                  reject_code_log_name(code), reason));
  // The peer's confirmation window closed: the session ran out of time here as well.
  if (code == PairingRejectCode::Timeout) {
    mark_expired(service, session_id);
    return;
  }
  if (code == PairingRejectCode::TrustNotSaved) {
    finish_pairing_peer_not_saved(service, session_id, reason);
    return;
  }
  std::string message;
  if (role == PairingRole::Responder) {
    message = "对方取消了配对";
  } else if (code == PairingRejectCode::FlashConnectDisallowed) {
    message = "配对失败，目标设备不允许闪连";
  } else if (reason.empty() || reason == "对方拒绝了配对") {
    message = "对方拒绝了配对";
  } else {
    message = reason;
  }
  finish_pairing_rejected(service, session_id, code, std::move(message));
}

// A session whose run ended with `error`: expired when the service's stop cut it short (as a
// session waiting for the user ends at the stop), failed otherwise.
void end_failed_attempt(PairingService& service, std::string_view session_id, const PairingError& error) {
  if (service.listener_stop.load()) {
    mark_expired(service, session_id);
  } else {
    fail_pairing_session(service, session_id, format_pairing_error(error));
  }
}

}  // namespace

std::string normalize_device_code(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '-') out.push_back(c);
  return out;
}

bool device_codes_match(std::string_view received, std::string_view local) {
  const std::string got = base::to_upper_full(normalize_device_code(received));
  const std::string expected = base::to_upper_full(normalize_device_code(local));
  return !got.empty() && got == expected;
}

bool is_peer_disconnect_error(const PairingError& error) {
  if (error.kind != PairingError::Kind::Io) return false;
  if (error.detail == "failed to fill whole buffer") return true;
  for (int code : {ECONNRESET, ECONNABORTED, ENOTCONN, EPIPE})
    if (error.detail == base::errno_text(code)) return true;
  return false;
}

PairingResult<platform::SocketAddress> parse_pairing_endpoint(std::string_view text, uint16_t required_port) {
  const auto invalid = [] { return pairing_fail(PairingError::protocol("发现端点地址无效")); };
  std::string_view host, port_text;
  bool v6 = false;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return invalid();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  if (port_text.empty() || port_text.size() > 5) return invalid();
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return invalid();
  asio::error_code error;
  asio::ip::address address;
  if (v6) {
    address = asio::ip::make_address_v6(std::string(host), error);
  } else {
    address = asio::ip::make_address_v4(std::string(host), error);
  }
  if (error) return invalid();
  if (port != required_port || !is_pairing_lan_address(address))
    return pairing_fail(PairingError::protocol("只允许连接局域网配对端点"));
  return platform::SocketAddress(address, static_cast<uint16_t>(port));
}

PairingResult<std::vector<platform::SocketAddress>> collect_pairing_endpoints(const std::vector<std::string>& texts,
                                                                               uint16_t required_port) {
  std::vector<platform::SocketAddress> out;
  for (const auto& text : texts) {
    auto endpoint = parse_pairing_endpoint(text, required_port);
    if (!endpoint) return pairing_fail(endpoint.error());
    out.push_back(*endpoint);
  }
  return out;
}

platform::IoResult<platform::TcpStream> connect_pairing_candidates(const std::vector<platform::SocketAddress>& candidates,
                                                                   std::string_view session_id) {
  const std::string label = session_log_label(session_id);
  platform::IoError last{platform::IoErrorKind::Other, "没有可用的配对地址"};
  for (const auto& candidate : candidates) {
    const std::string endpoint = platform::format_socket_address(candidate);
    log(fmt::format("outgoing session={} connect_attempt endpoint={}", label, endpoint));
    auto stream = platform::TcpStream::connect(candidate, kPairingConnectTimeout);
    if (stream) return stream;
    log(fmt::format("outgoing session={} connect_failed endpoint={} error={}", label, endpoint, stream.error().text));
    last = stream.error();
  }
  return std::unexpected(last);
}

PairingResult<PairingHandshakeResult> establish_pairing(PairingService& service, std::string_view session_id,
                                                        platform::TcpStream& socket, PairingRole role,
                                                        std::optional<std::string> pairing_code,
                                                        const std::optional<std::string>& expected_device_id) {
  const std::string label = session_log_label(session_id);
  if (auto st = socket.set_blocking(true); !st) return pairing_fail(io_error(st.error()));
  log_session_line(service, session_id,
                   fmt::format("session={} handshake_start role={} has_code={}", label, format_pairing_role(role),
                               pairing_code ? "true" : "false"));
  for (auto st : {socket.set_nodelay(true), socket.set_read_timeout(kHandshakeIoTimeout), socket.set_write_timeout(kHandshakeIoTimeout)})
    if (!st) return pairing_fail(io_error(st.error()));
  if (!service.identity) return pairing_fail(PairingError::identity_unavailable("device identity store is missing"));

  DeviceIdentitySource source(*service.identity);
  PairingFrameReader reader(socket.fd(), service.clock());
  auto hs = run_pairing_handshake(PairingSocket(socket.fd(), reader), role, source, std::move(pairing_code));
  if (!hs) return pairing_fail(hs.error());
  log_session_line(service, session_id, fmt::format("session={} handshake_complete role={}", label, format_pairing_role(role)));
  // The initiator only pairs with the device it chose: anyone else is treated like a peer whose
  // identity does not verify.
  if (role == PairingRole::Initiator && expected_device_id && *expected_device_id != hs->peer.device_id) {
    log(fmt::format("session={} remote identity does not match the announced device remote_id={}", label, hs->peer.device_id));
    return pairing_fail(PairingError::protocol(std::string(kErrRemoteSigInvalid)));
  }
  return hs;
}

PairingStatus run_pairing_session(PairingService& service, std::string_view session_id, platform::TcpStream& socket,
                                  PairingRole role, std::optional<std::string> pairing_code,
                                  std::optional<std::string> expected_device_id, DecisionReceiver& decisions) {
  auto hs = establish_pairing(service, session_id, socket, role, std::move(pairing_code), expected_device_id);
  if (!hs) return pairing_fail(hs.error());
  return run_pairing_confirmation(service, session_id, socket, role, *hs, decisions);
}

PairingStatus run_pairing_confirmation(PairingService& service, std::string_view session_id, platform::TcpStream& socket,
                                       PairingRole role, PairingHandshakeResult& hs, DecisionReceiver& decisions) {
  const std::string label = session_log_label(session_id);
  const bool responder = role == PairingRole::Responder;
  const VerifiedRemoteIdentity& peer = hs.peer;

  const int fd = socket.fd();
  auto send = [&](const PairingControl& control) { return write_pairing_control(fd, hs.transport, control); };
  auto reject_and_record = [&](std::string code, std::string reason, PairingRejectCode recorded, std::string message) {
    (void)send(PairingControl::reject(std::move(code), std::move(reason)));
    std::this_thread::sleep_for(kPauseAfterReject);
    finish_pairing_rejected(service, session_id, recorded, std::move(message));
  };

  auto local = identity::device_public_identity(*service.identity);
  if (!local) return pairing_fail(PairingError::identity_unavailable(identity::format_identity_error(local.error())));
  if (peer.public_key == local->public_key) {
    if (auto st = send(PairingControl::reject("self_identity", "不能与本机身份配对")); !st) return st;
    finish_pairing_rejected(service, session_id, PairingRejectCode::SelfIdentity, "检测到本机身份");
    return {};
  }
  if (!service.trusted_store) return pairing_fail(trusted_store_unavailable_error());

  if (auto st = socket.set_write_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kConfirmationWriteTimeout)); !st)
    return pairing_fail(io_error(st.error()));
  const base::Clock& clock = service.clock();
  // The deadline is fixed with the published expiry, before anyone can see the session waiting.
  const base::json::uint128 expires = base::json::uint128{clock.unix_millis()} +
                                      static_cast<uint64_t>(service.options.confirmation_window.count());
  const base::Instant deadline = clock.now() + service.options.confirmation_window;
  // Every read of this phase ends by the deadline, and a frame may arrive across many rounds:
  // each round waits at most one poll interval, then looks at the clock and the decisions.
  PairingFrameReader reader(fd, clock);
  reader.set_deadline(deadline);
  // The verification code stays out of the log.
  log(fmt::format("session={} state=awaiting_confirmation remote_name={} remote_id={}", label, peer.display_name, peer.device_id));
  mark_awaiting_confirmation(service, session_id, peer.device_id, peer.display_name, peer.fingerprint, hs.verification_code,
                             expires);

  auto reject_by_local_decision = [&] {
    log(fmt::format("session={} local_decision=reject", label));
    if (responder) {
      reject_and_record("peer_rejected", "对方拒绝了配对", PairingRejectCode::PeerRejected, "已拒绝配对");
    } else {
      reject_and_record("initiator_cancelled", "发起方取消了配对", PairingRejectCode::InitiatorCancelled, "已取消配对");
    }
  };

  bool local_confirmed = false;
  bool remote_confirmed = false;
  // A side that could not keep the trust says so instead of confirming, so neither side ends
  // paired. Returns the session's result when it ended here.
  auto confirm_locally = [&]() -> std::optional<PairingStatus> {
    if (auto room = check_trust_room(*service.trusted_store); !room) {
      log(fmt::format("session={} trust_cannot_be_saved error={}", label, room.error()));
      reject_and_record("trust_not_saved", room.error(), PairingRejectCode::TrustNotSaved, room.error());
      return PairingStatus{};
    }
    if (auto st = send(PairingControl::confirm()); !st) return st;
    mark_local_confirmed(service, session_id);
    local_confirmed = true;
    return std::nullopt;
  };

  if (responder) {
    const auto& code = hs.peer_pairing_code;
    if (find_trusted_device_by_key(*service.trusted_store, peer.public_key)) {
      log(fmt::format("session={} remote is already trusted! auto-confirming responder without prompt", label));
      if (auto ended = confirm_locally()) return *ended;
    } else if (code && disallow_flash()) {
      log(fmt::format("session={} remote tried flash connect, but local machine disallows flash connect, rejecting", label));
      reject_and_record("flash_connect_disallowed", "目标设备不允许闪连，无法发起闪连", PairingRejectCode::FlashConnectDisallowed,
                        "已拒绝闪连：本机已开启不允许闪连");
      return {};
    } else if (code) {
      if (device_codes_match(*code, local_device_code(service))) {
        log(fmt::format("session={} device_code matched! auto-confirming responder without prompt", label));
        if (auto ended = confirm_locally()) return *ended;
      } else {
        // Neither code is logged.
        log(fmt::format("session={} device_code mismatch (target is not this machine), rejecting", label));
        reject_and_record("device_code_mismatch", "设备配对码与目标电脑不一致", PairingRejectCode::DeviceCodeMismatch,
                          "设备配对码与目标电脑不一致");
        return {};
      }
    }
  }

  for (;;) {
    if (service.listener_stop.load()) {
      mark_expired(service, session_id);
      return {};
    }
    // The peer is told the window closed, so it reports the timeout too and not a lost connection.
    if (clock.now() >= deadline) {
      (void)send(PairingControl::reject("timeout", "配对确认已超时"));
      std::this_thread::sleep_for(kPauseAfterReject);
      mark_expired(service, session_id);
      return {};
    }
    PairingDecision decision;
    switch (decisions.try_receive(decision)) {
      case DecisionReceiver::Outcome::Received:
        if (decision == PairingDecision::Confirm) {
          log(fmt::format("session={} local_decision=confirm", label));
          if (auto ended = confirm_locally()) return *ended;
        } else {
          reject_by_local_decision();
          return {};
        }
        break;
      case DecisionReceiver::Outcome::Disconnected:
        return pairing_fail(PairingError::protocol("配对决策通道已关闭"));
      case DecisionReceiver::Outcome::Empty:
        break;
    }

    if (remote_confirmed) {
      if (local_confirmed) break;
      auto control = poll_pairing_control(reader, hs.transport, kConfirmationPollInterval);
      if (control) {
        if (*control && (*control)->kind == PairingControl::Kind::Reject) {
          log(fmt::format("session={} remote_decision=reject_after_confirm code={} reason={}", label,
                          base::sanitize_peer_text((*control)->code, kMaxPeerReasonChars),
                          base::sanitize_peer_text((*control)->reason, kMaxPeerReasonChars)));
          const auto code = (*control)->code.empty() ? PairingRejectCode::PeerRejected : parse_reject_code((*control)->code);
          if (code == PairingRejectCode::Timeout) mark_expired(service, session_id);
          else finish_pairing_rejected(service, session_id, code, "对方取消或关闭了配对");
          return {};
        }
        continue;
      }
      if (service.listener_stop.load()) continue;
      if (is_peer_disconnect_error(control.error())) {
        log(fmt::format("session={} remote_disconnected_while_awaiting_local", label));
        finish_pairing_rejected(service, session_id, PairingRejectCode::ConnectionClosed, "对方取消或关闭了配对");
        return {};
      }
      return pairing_fail(control.error());
    }

    auto control = poll_pairing_control(reader, hs.transport, kConfirmationPollInterval);
    if (control) {
      if (!*control) continue;
      if ((*control)->kind == PairingControl::Kind::Reject) {
        record_remote_reject(service, session_id, role, **control);
        return {};
      }
      log(fmt::format("session={} remote_decision=confirm", label));
      remote_confirmed = true;
    } else if (service.listener_stop.load()) {
      continue;
    } else if (is_peer_disconnect_error(control.error())) {
      log(fmt::format("session={} remote_disconnected_or_cancelled", label));
      finish_pairing_rejected(service, session_id, PairingRejectCode::ConnectionClosed, "对方取消或关闭了配对");
      return {};
    } else {
      return pairing_fail(control.error());
    }
    if (local_confirmed && remote_confirmed) break;
  }

  // A reject the user gave while the peer's confirm arrived still wins, and a record that left
  // the active states meanwhile is never turned into a trust.
  PairingDecision last_decision;
  if (decisions.try_receive(last_decision) == DecisionReceiver::Outcome::Received && last_decision == PairingDecision::Reject) {
    reject_by_local_decision();
    return {};
  }
  if (!session_is_active(service, session_id)) {
    log(fmt::format("session={} ended before the trust was saved", label));
    return {};
  }
  if (auto saved = save_trusted_device(*service.trusted_store, peer.public_key, peer.display_name, clock.unix_millis()); !saved) {
    log(fmt::format("session={} trusted_device_save_failed error={}", label, format_pairing_error(saved.error())));
    finish_pairing_rejected(service, session_id, PairingRejectCode::TrustNotSaved, saved.error().detail);
    return {};
  }
  log(fmt::format("session={} trusted_device_saved", label));
  mark_paired(service, session_id);
  std::this_thread::sleep_for(kPauseAfterPaired);
  // The bound device code stays out of the log.
  if (responder) log(fmt::format("session={} responder paired successfully with bound device_code", label));
  return {};
}

void outgoing_pairing_thread(PairingServiceHandle service, std::string session_id,
                             std::vector<platform::SocketAddress> candidates, std::optional<std::string> pairing_code,
                             std::optional<std::string> expected_device_id, DecisionReceiver decisions) {
  {
    DecisionReceiver receiver = std::move(decisions);
    const std::string label = session_log_label(session_id);
    // Candidates are tried in turn until one proves the expected identity: an address that
    // does not answer, fails the handshake or proves another device leads to the next one.
    std::optional<PairingError> last = PairingError::io("没有可用的配对地址");
    for (const auto& candidate : candidates) {
      if (service->listener_stop.load()) break;
      const std::string endpoint = platform::format_socket_address(candidate);
      log(fmt::format("outgoing session={} connect_attempt endpoint={}", label, endpoint));
      auto socket = platform::TcpStream::connect(candidate, kPairingConnectTimeout, service->listener_stop.fd());
      if (!socket) {
        log(fmt::format("outgoing session={} connect_failed endpoint={} error={}", label, endpoint, socket.error().text));
        last = PairingError::io(socket.error().text);
        continue;
      }
      log(fmt::format("outgoing session={} tcp_connected", label));
      WatchedSocket watched(service->threads, socket->fd());
      auto hs = establish_pairing(*service, session_id, *socket, PairingRole::Initiator, pairing_code, expected_device_id);
      if (!hs) {
        log(fmt::format("outgoing session={} candidate_failed endpoint={} error={}", label, endpoint, format_pairing_error(hs.error())));
        last = hs.error();
        continue;
      }
      last.reset();
      auto result = run_pairing_confirmation(*service, session_id, *socket, PairingRole::Initiator, *hs, receiver);
      if (!result) end_failed_attempt(*service, session_id, result.error());
      break;
    }
    if (last) end_failed_attempt(*service, session_id, *last);
  }
  release_decision_channel(*service, session_id);
}

void incoming_pairing_thread(PairingServiceHandle service, std::string session_id, platform::TcpStream socket,
                             DecisionReceiver decisions) {
  {
    DecisionReceiver receiver = std::move(decisions);
    platform::TcpStream stream = std::move(socket);
    WatchedSocket watched(service->threads, stream.fd());
    auto result = run_pairing_session(*service, session_id, stream, PairingRole::Responder, std::nullopt, std::nullopt, receiver);
    if (!result) end_failed_attempt(*service, session_id, result.error());
  }
  release_decision_channel(*service, session_id);
}

}  // namespace danvelo::pairing
