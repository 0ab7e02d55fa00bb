#pragma once
// The pointer handoff as the transport service offers it: by session id, with the session's
// release credential stored before the request goes out, and the forced release that works from
// that credential after the session may have left the live table. A credential is removed once
// it has served: after a confirmed cancel or a completed expiry wait.
#include <cstdint>
#include <memory>
#include <string>

#include "base/async.h"
#include "base/result.h"
#include "control/control_error.h"
#include "transport/transport_service.h"

namespace danvelo::control {

// Success, or the error's text form.
base::Task<base::Status> request_pointer_handoff(std::shared_ptr<transport::TransportService> service, std::string session_id,
                                                 uint64_t epoch, uint8_t entry_edge, double position);

// Waits out the confirmed expiry through the session's stored credential, then removes it;
// "ERR_TRANSPORT_NO_RELEASE_CREDENTIAL" when none is stored.
base::Task<base::Status> await_release_credential_expiry(std::shared_ptr<transport::TransportService> service,
                                                         std::string session_id, uint64_t epoch);

// Cancels the handoff of a live session; a confirmed cancel (or its completed expiry wait)
// removes the session's credential. "ERR_TRANSPORT_NO_AUTHED_SESSION" for a session not live.
base::Task<base::Status> cancel_pointer_handoff(std::shared_ptr<transport::TransportService> service, std::string session_id,
                                                uint64_t epoch);

// Removes the session's credential.
void forget_release_credential(transport::TransportService& service, const std::string& session_id);

}  // namespace danvelo::control
