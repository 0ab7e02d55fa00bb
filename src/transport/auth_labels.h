#pragma once
// The fixed labels of transport authentication. Every installation must use these exact bytes:
// changing either breaks authentication with every other installation. Never change them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "pairing/protocol_labels.h"

namespace danvelo::transport {

// Keying-material exporter label of the channel binding: 34 ASCII bytes, no terminator.
inline constexpr std::string_view kChannelBindingLabel{"EXPORTER-danvelo-transport-auth-v1", 34};
static_assert(kChannelBindingLabel.size() == 34 && std::ranges::count(kChannelBindingLabel, '-') == 4);

// Domain of the signed transcript: 25 printable ASCII bytes and one zero byte.
inline constexpr auto kAuthTranscriptDomain = pairing::labels_detail::bytes_with_terminator("danvelo-transport-auth-v1");
static_assert(kAuthTranscriptDomain.size() == 26 && kAuthTranscriptDomain[25] == 0);

// Distinct from the pairing labels, so no signature of one protocol verifies in the other.
static_assert(!std::ranges::equal(kAuthTranscriptDomain, pairing::kIdentitySignatureDomain));
static_assert(!std::ranges::equal(kAuthTranscriptDomain, pairing::kPairingCodeNonceLabel));
static_assert(!std::ranges::equal(kAuthTranscriptDomain, pairing::kPairingCommitLabel));

// The labels one use of the identity proofs signs and exports under. Each connection kind that
// runs the proofs has its own pair, so a proof made for one kind never verifies on another.
struct AuthLabels {
  std::string_view exporter_label;
  std::array<uint8_t, 26> transcript_domain;
};

inline constexpr AuthLabels kTransportAuthLabels{kChannelBindingLabel, kAuthTranscriptDomain};

}  // namespace danvelo::transport
