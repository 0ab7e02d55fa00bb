#pragma once
// One pairing connection from connect or accept to its outcome, run on a thread of its own
// with a blocking socket: the handshake, the self check, the responder's automatic decisions,
// the confirmation exchange and saving the trust.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/pairing_service.h"
#include "pairing/protocol.h"
#include "pairing/protocol_handshake.h"
#include "platform/tcp.h"

namespace danvelo::pairing {

inline constexpr std::chrono::seconds kPairingConnectTimeout{5};
inline constexpr std::chrono::milliseconds kHandshakeIoTimeout{10000};
inline constexpr std::chrono::milliseconds kConfirmationPollInterval{250};
inline constexpr std::chrono::seconds kConfirmationWriteTimeout{5};
inline constexpr std::chrono::milliseconds kPauseAfterReject{150};
inline constexpr std::chrono::milliseconds kPauseAfterPaired{50};
// At most this many characters of a peer's reject reason reach the status and the log.
inline constexpr size_t kMaxPeerReasonChars = 256;

// Initiator body. `expected_device_id`: the device id the chosen announcement carried; a peer
// that proves another identity fails the session before anything is trusted.
void outgoing_pairing_thread(PairingServiceHandle service, std::string session_id,
                             std::vector<platform::SocketAddress> candidates, std::optional<std::string> pairing_code,
                             std::optional<std::string> expected_device_id, DecisionReceiver decisions);
// Responder body.
void incoming_pairing_thread(PairingServiceHandle service, std::string session_id, platform::TcpStream socket,
                             DecisionReceiver decisions);

// Socket settings and the handshake; an initiator given `expected_device_id` fails when the
// peer proves another identity.
PairingResult<PairingHandshakeResult> establish_pairing(PairingService& service, std::string_view session_id,
                                                        platform::TcpStream& socket, PairingRole role,
                                                        std::optional<std::string> pairing_code,
                                                        const std::optional<std::string>& expected_device_id);
// The self check, the automatic decisions, the confirmation exchange and saving the trust.
PairingStatus run_pairing_confirmation(PairingService& service, std::string_view session_id, platform::TcpStream& socket,
                                       PairingRole role, PairingHandshakeResult& handshake, DecisionReceiver& decisions);

// Success covers the paired, rejected and expired outcomes, which the run records itself.
PairingStatus run_pairing_session(PairingService& service, std::string_view session_id, platform::TcpStream& socket,
                                  PairingRole role, std::optional<std::string> pairing_code,
                                  std::optional<std::string> expected_device_id, DecisionReceiver& decisions);

// "a.b.c.d:port" or "[v6]:port" with the service's peer port and a local-network address.
PairingResult<platform::SocketAddress> parse_pairing_endpoint(std::string_view text, uint16_t required_port = kPairingPort);
PairingResult<std::vector<platform::SocketAddress>> collect_pairing_endpoints(const std::vector<std::string>& texts,
                                                                               uint16_t required_port = kPairingPort);
// The first candidate that connects, in order; the last failure when none does.
platform::IoResult<platform::TcpStream> connect_pairing_candidates(const std::vector<platform::SocketAddress>& candidates,
                                                                   std::string_view session_id);

// Without blanks and hyphens.
std::string normalize_device_code(std::string_view text);
// The flash-connect comparison: both normalised and upper-cased, equal and not empty.
bool device_codes_match(std::string_view received, std::string_view local);
// Reset, aborted, not connected, broken pipe, or end of stream.
bool is_peer_disconnect_error(const PairingError& error);

}  // namespace danvelo::pairing
