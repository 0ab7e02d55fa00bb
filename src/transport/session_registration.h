#pragma once
// Registration of an authenticated session: its handles become live, a crossing session with the
// same peer is settled (the one dialled by the device with the smaller device id is kept on both
// computers), older sessions of the peer are superseded, and the record becomes authenticated.
// A session whose peer has been silent for longer than the heartbeat's silence limit (this
// computer slept, the link went) wins no tie-break: the fresh session replaces it.
#include <asio/ip/address.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "transport/session_record.h"
#include "transport/transport_auth.h"
#include "transport/transport_service.h"

namespace danvelo::transport {

// The trusted-device entry that matched the peer's proven key.
struct PeerIdentity {
  std::string device_id;
  std::string display_name;
  std::string fingerprint;
  std::string platform;  // the mark it proved, or empty
};
PeerIdentity peer_identity_of(const AuthenticatedPeer& p);

// The peer's runtime summary codes as the control hello carries them.
struct PeerRuntimeCodes {
  bool capture_ready = false;
  bool injection_ready = false;
  uint8_t platform = 0;      // 0 windows, 1 macos, 2 linux, 3 other
  uint8_t architecture = 0;  // 0 x86_64, 1 aarch64, 2 x86, 3 arm, 4 other
};
RemoteRuntime remote_runtime_from_codes(const PeerRuntimeCodes& codes);

// The direction whose sessions with `peer_device_id` are kept when two cross: the one dialled by
// the device whose id is the smaller text (byte order).
TransportDirection preferred_direction(std::string_view local_device_id, std::string_view peer_device_id);

// Called once per session by its handshake task, after the control hello and before the receivers.
// `protocol` carries the agreed version and the names of the agreed capabilities.
void on_session_authenticated(TransportService& service, const std::string& session_id, std::string generation,
                              const PeerIdentity& peer, ProtocolInfo protocol, std::optional<PeerRuntimeCodes> runtime,
                              SessionHandles handles);

// Whether an authenticated session (of `device_id`, when given) has a remote address with `ip`.
bool has_authenticated_session_for_ip(TransportService& service, const asio::ip::address& ip,
                                      const std::optional<std::string>& device_id = std::nullopt);

// "a.b.c.d:port" or "[v6]:port" -> the address; none for anything else.
std::optional<asio::ip::address> parse_socket_address_ip(std::string_view text);

}  // namespace danvelo::transport
