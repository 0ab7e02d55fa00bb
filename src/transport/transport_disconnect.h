#pragma once
// The user's disconnect of one session: a live session is told (Disconnect, each wait bounded by
// 750 ms, answers ignored), its record closed with user_disconnect and its connection closed with
// code 100; a session still connecting is just marked closed.
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "transport/transport_service.h"
#include "transport/transport_status.h"

namespace danvelo::transport {

inline constexpr std::chrono::milliseconds kDisconnectSendDeadline{750};
inline constexpr std::chrono::milliseconds kDisconnectAckDeadline{750};

base::Task<base::Result<TransportStatus>> disconnect_transport_session(TransportServiceHandle service, std::string session_id);

// A trusted device deleted locally: each of its active sessions is closed with trust_revoked;
// a live one has its peer's input stopped at once (lease dropped, held keys released), then is
// told (TrustRevocation) in a background task that closes the connection. Call it after the
// trust is gone from the store. Returns the ids of the sessions closed.
std::vector<std::string> revoke_device_sessions(TransportServiceHandle service, std::string_view device_id);

}  // namespace danvelo::transport
