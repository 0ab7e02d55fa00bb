#pragma once
// The user's disconnect of one session: a live session is told (Disconnect, each wait bounded by
// 750 ms, answers ignored), its record closed with user_disconnect and its connection closed with
// code 100; a session still connecting is just marked closed.
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "transport/transport_service.h"
#include "transport/transport_status.h"

namespace danvelo::transport {

inline constexpr std::chrono::milliseconds kDisconnectSendDeadline{750};
inline constexpr std::chrono::milliseconds kDisconnectAckDeadline{750};

base::Task<base::Result<TransportStatus>> disconnect_transport_session(TransportServiceHandle service, std::string session_id);

}  // namespace danvelo::transport
