#pragma once
// One-way notices to a peer, each its own short task: the trust-revocation notice (with its
// bounded acknowledgement wait and the closing of the connection) and the shared-file notices.
#include <chrono>
#include <memory>
#include <string>

#include "base/async.h"
#include "net/quic/quic.h"

namespace danvelo::input {
class Injector;
}

namespace danvelo::control {

class ControlSession;

inline constexpr std::chrono::milliseconds kNoticeSendDeadline{750};
inline constexpr std::chrono::milliseconds kNoticeAckDeadline{750};

// A peer whose trust was deleted here, before it is told: the session counts as closing (no new
// handoff is accepted), and the peer's lease ends at once, releasing what it holds, so none of
// its input in flight is injected. A failure is logged.
void stop_revoked_peer_input(ControlSession& session, input::Injector& injector);

base::Task<void> notify_peer_release_task(std::shared_ptr<net::quic::Connection> connection,
                                          std::shared_ptr<ControlSession> session);
base::Task<void> send_file_offer_task(std::shared_ptr<ControlSession> session, std::string offer);
base::Task<void> request_peer_file_list(std::shared_ptr<ControlSession> session);
base::Task<void> send_file_delete(std::shared_ptr<ControlSession> session, std::string text);

}  // namespace danvelo::control
