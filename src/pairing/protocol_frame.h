#pragma once
// Length-prefixed frames of the pairing connection: a 4-byte big-endian length N
// (1 <= N <= 65535), then N payload bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "pairing/protocol_error.h"

namespace danvelo::pairing {

inline constexpr size_t kMaxPairingFrameLength = 65535;

// A connected, blocking stream socket (TCP, or a socket pair in tests) whose timeouts the
// caller has set. The operations never retry beyond completing partial transfers.
using PairingSocket = int;

// Refuses an empty or over-long payload with Protocol "ERR_PAIRING_FRAME_LENGTH" before
// writing anything; an I/O failure is Io.
PairingStatus write_pairing_frame(PairingSocket socket, std::span<const uint8_t> payload);

// Reads one frame. A header of 0 or above 65535 is Protocol "ERR_PAIRING_FRAME_LENGTH" and no
// payload is read; end of stream mid-frame is Io "failed to fill whole buffer"; an expired
// receive timeout is Io with the system's timeout text.
PairingResult<std::vector<uint8_t>> read_pairing_frame(PairingSocket socket);

// The Io detail of a system error number; a would-block result of a socket with a timeout
// reads as the system's "timed out" text.
std::string pairing_io_error_text(int error_number);

}  // namespace danvelo::pairing
