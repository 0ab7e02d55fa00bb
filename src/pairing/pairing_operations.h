#pragma once
// How the commands and the peer transport drive the pairing service: start an outgoing
// pairing, confirm or reject a session, forget a trusted device, and count an authenticated
// transport session as paired.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pairing/pairing_service.h"
#include "pairing/pairing_status.h"

namespace danvelo::pairing {

inline constexpr int kConfirmPollRounds = 20;
inline constexpr std::chrono::milliseconds kConfirmPollInterval{25};

// `endpoints`: the announced pairing endpoints; `expected_device_id`: the device id the chosen
// announcement carried, checked against the identity the peer proves.
PairingResult<PairingStatusView> start_outgoing_pairing(const PairingServiceHandle& service, std::string discovery_id,
                                                        const std::vector<std::string>& endpoints,
                                                        std::optional<std::string> pairing_code,
                                                        std::optional<std::string> expected_device_id);
PairingStatus submit_pairing_decision(PairingService& service, std::string_view session_id, PairingDecision decision);
PairingResult<PairingStatusView> confirm_pairing_session(PairingService& service, std::string_view session_id);
PairingResult<PairingStatusView> reject_pairing_session(PairingService& service, std::string_view session_id);
PairingResult<PairingStatusView> forget_trusted_device(PairingService& service, std::string_view device_id);
void mark_paired_by_transport(PairingService& service, std::string_view device_id);
// The front end's code for a failure.
std::string pairing_command_error(const PairingError& error);

}  // namespace danvelo::pairing
