#pragma once
// The lookups other subsystems use: each copies out what its caller needs, holds a table lock
// only for the lookup, and never waits on the network while holding one.
#include <asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "transport/transport_service.h"
#include "transport/transport_status.h"

namespace danvelo::transport {

// The IP address of the peer whose device id equals `key` ignoring ASCII case; without a key, of
// any live authenticated session.
base::Result<asio::ip::address> find_session_peer_ip(TransportService& service, std::optional<std::string_view> key);
base::Result<TransportStatus> send_session_pointer(TransportService& service, std::string_view session_id, int32_t dx,
                                                   int32_t dy);
std::shared_ptr<control::PointerRoute> find_session_pointer_state(TransportService& service, std::string_view session_id);
bool has_live_sessions(TransportService& service);
// A copy of an authenticated record; none otherwise.
std::optional<TransportSession> find_session_snapshot(TransportService& service, std::string_view session_id);
// Why the session's record says it closed; none while it is open or when there is no record.
std::optional<SessionCloseReason> session_close_reason(TransportService& service, std::string_view session_id);
// The peer ended the session on purpose (its user disconnected, or it revoked the pairing after
// releasing its input): its input lease is gone, so nothing is left to wait out. Any other end
// the peer made in order (its Release, an orderly close) reaches the release wait through the
// session's release credential (`peer_ended`).
inline bool closed_by_peer_on_purpose(std::optional<SessionCloseReason> r) {
  return r == SessionCloseReason::RemoteUserDisconnect || r == SessionCloseReason::TrustRevoked;
}
base::Status close_session_for_recovery_probe(TransportService& service, std::string_view session_id);
// The session's live connection, to be compared by identity (a reconnected session keeps its id
// and record but has another); none when the session has no live connection.
std::shared_ptr<const void> session_live_connection(TransportService& service, std::string_view session_id);
std::vector<std::string> connected_peer_ids(TransportService& service);
// True when the live session can carry an input lease.
bool find_session_handles(TransportService& service, std::string_view session_id);
// (edge 0..3, position) of a pending boundary report, taken once; (255, 0.0) for none.
std::pair<uint8_t, double> session_control_state(TransportService& service, std::string_view session_id);
// The newest authenticated record whose remoteDeviceId is exactly `device_id`.
std::optional<TransportSession> find_authenticated_session_for_device(TransportService& service, std::string_view device_id);

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace danvelo::transport
