#pragma once
// The dialling side of a peer session: the connect operation behind the connect command, the
// per-session dial loop with its retry ladder (500, 1500, 3000 ms; at most three retries per
// outage, counted afresh once the session is established again), and the rule that decides which errors are worth a retry.
#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "net/quic/quic.h"
#include "transport/transport_service.h"
#include "transport/transport_status.h"

namespace danvelo::transport {

inline constexpr std::array<std::chrono::milliseconds, 3> kRetryDelays{std::chrono::milliseconds(500),
                                                                       std::chrono::milliseconds(1500),
                                                                       std::chrono::milliseconds(3000)};
inline constexpr uint32_t kMaxRetries = 3;

// Texts containing any of these are never retried.
inline constexpr std::array<std::string_view, 10> kFatalSessionMarkers{
    "对端身份不在可信设备库", "QUIC 认证消息无效", "本机身份不可用", "可信设备库不可用", "控制帧无效",
    "输入注入失败",           "鼠标 Datagram 无效", "鼠标位移注入失败", "user_disconnect",    "主动断开"};

bool is_retryable_session_error(std::string_view error, uint32_t retries_used, bool session_closed);

// Where a dial goes: candidate addresses, each "a.b.c.d:port" or "[v6]:port", and the device
// wanted there. Every attempt tries the addresses in turn (starting with the one that last
// reached the device) until one proves that device; one that does not answer (within
// kCandidateConnectWait while others are left to try), fails before the session is established
// or proves another device leads to the next, so a failing candidate never holds up the others.
struct DialTarget {
  std::vector<std::string> addresses;
  std::optional<std::string> device_id;  // none: any trusted device
};

// Reuses a session that can serve the request, or admits a new outgoing one and starts its dial
// loop; answers with the status at once. Addresses that do not parse or are not on the local
// network are left out; none left: the error of the first.
base::Result<TransportStatus> connect_transport_endpoint(TransportServiceHandle service, DialTarget target,
                                                         std::string_view discovery_id);
// One address, any trusted device.
base::Result<TransportStatus> connect_transport_endpoint(TransportServiceHandle service, std::string_view endpoint_text,
                                                         std::string_view discovery_id);

inline constexpr std::chrono::milliseconds kCandidateConnectWait{2'000};

// The outgoing sessions dialling `discovery_id` whose attempt waits out its handshake (or its
// retry delay) give it up and start a fresh one at once; false when there is none.
bool redial_outgoing_now(TransportService& service, std::string_view discovery_id);
// The same for the dials of `device_id`, which go on at `addresses` from then on.
bool redial_outgoing_for_device(TransportService& service, std::string_view device_id, std::vector<std::string> addresses);

// A datagram of `ip` arrived that no connection took: each dial loop whose handshake with that
// IP has waited at least `min_wait` (its own retransmissions have thinned out) gives the attempt
// up for a fresh one at once, once per wait and at most kMaxPeerHeardRedials times until a
// handshake completes. Returns how many did.
inline constexpr std::chrono::milliseconds kPeerHeardMinWait{1'000};
inline constexpr uint32_t kMaxPeerHeardRedials = 3;
size_t redial_outgoing_heard(std::string_view ip, std::chrono::milliseconds min_wait = kPeerHeardMinWait);
// The same for the dial loops whose retry delay runs with `ip` among their addresses: each starts
// its next attempt at once, within the same limit.
size_t end_retry_delays_heard(std::string_view ip);

base::Task<void> outgoing_connect_loop(std::string session_id, DialTarget target, TransportServiceHandle service,
                                       std::shared_ptr<net::quic::Endpoint> endpoint, std::string server_name);

}  // namespace danvelo::transport
