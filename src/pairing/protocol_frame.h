#pragma once
// Length-prefixed frames of the pairing connection: a 4-byte big-endian length N
// (1 <= N <= 65535), then N payload bytes.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/clock.h"
#include "pairing/protocol_error.h"

namespace danvelo::pairing {

inline constexpr size_t kMaxPairingFrameLength = 65535;

// How long one stage of the handshake (the Noise messages, the identity exchange, the code
// exchange) may take as a whole on a connection read through a PairingFrameReader.
inline constexpr std::chrono::milliseconds kPairingStageTimeout{10000};

class PairingFrameReader;

// A connected stream socket (TCP, or a socket pair in tests). Without a reader, reads block as
// the socket's own timeouts say; with one, every read goes through it and its deadline.
struct PairingSocket {
  PairingSocket(int socket_fd) : fd(socket_fd) {}  // a plain blocking socket
  PairingSocket(int socket_fd, PairingFrameReader& frame_reader) : fd(socket_fd), reader(&frame_reader) {}
  int fd = -1;
  PairingFrameReader* reader = nullptr;
};

// Reads the frames of one connection against a deadline on a clock, polling with the time
// left, so a peer that trickles bytes cannot stretch a read. It reads no byte past the frame
// in progress and keeps the bytes of an incomplete frame between calls, so a frame may arrive
// across any number of polls.
class PairingFrameReader {
 public:
  PairingFrameReader(int fd, const base::Clock& clock, std::chrono::milliseconds stage_timeout = kPairingStageTimeout);

  // Every later read ends by `deadline`.
  void set_deadline(base::Instant deadline) { deadline_ = deadline; }
  // A new stage: the deadline becomes now plus the stage timeout.
  void begin_stage() { deadline_ = clock_->now() + stage_timeout_; }

  // One whole frame before the deadline; Io with the system's "timed out" text after it.
  PairingResult<std::vector<uint8_t>> read_frame();
  // Waits at most `wait` of real time, and not past the deadline, for the frame in progress:
  // the frame once complete, nothing while it is not.
  PairingResult<std::optional<std::vector<uint8_t>>> poll_frame(std::chrono::milliseconds wait);

 private:
  int fd_;
  const base::Clock* clock_;
  std::chrono::milliseconds stage_timeout_;
  base::Instant deadline_;
  std::vector<uint8_t> header_;
  std::optional<std::vector<uint8_t>> payload_;  // sized once the header is complete
  size_t payload_done_ = 0;
};

// Refuses an empty or over-long payload with Protocol "ERR_PAIRING_FRAME_LENGTH" before
// writing anything; an I/O failure is Io.
PairingStatus write_pairing_frame(PairingSocket socket, std::span<const uint8_t> payload);

// Reads one frame (through the socket's reader when it has one). A header of 0 or above 65535 is Protocol "ERR_PAIRING_FRAME_LENGTH" and no
// payload is read; end of stream mid-frame is Io "failed to fill whole buffer"; an expired
// receive timeout is Io with the system's timeout text.
PairingResult<std::vector<uint8_t>> read_pairing_frame(PairingSocket socket);

// The Io detail of a system error number; a would-block result of a socket with a timeout
// reads as the system's "timed out" text.
std::string pairing_io_error_text(int error_number);

}  // namespace danvelo::pairing
