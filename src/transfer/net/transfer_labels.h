#pragma once
// The fixed labels of the identity proofs on transfer connections. Every installation must use
// these exact bytes: changing either breaks file downloads with every other installation.
#include <algorithm>
#include <string_view>

#include "pairing/protocol_labels.h"
#include "transport/auth_labels.h"

namespace danvelo::transfer {

// Keying-material exporter label of a transfer connection's channel binding: 34 ASCII bytes.
inline constexpr std::string_view kTransferBindingLabel{"EXPORTER-danvelo-transfer-proof-v1", 34};
static_assert(kTransferBindingLabel.size() == 34);

// Domain of the signed transcript: 25 printable ASCII bytes and one zero byte.
inline constexpr auto kTransferTranscriptDomain = pairing::labels_detail::bytes_with_terminator("danvelo-transfer-proof-v1");
static_assert(kTransferTranscriptDomain.size() == 26 && kTransferTranscriptDomain[25] == 0);

inline constexpr transport::AuthLabels kTransferAuthLabels{kTransferBindingLabel, kTransferTranscriptDomain};

// Distinct from the peer transport's, so a session proof never admits a transfer connection.
static_assert(kTransferBindingLabel != transport::kChannelBindingLabel);
static_assert(!std::ranges::equal(kTransferTranscriptDomain, transport::kAuthTranscriptDomain));

}  // namespace danvelo::transfer
