#include "pairing/protocol_frame.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/result.h"

namespace danvelo::pairing {
namespace {

constexpr const char* kEndOfStream = "failed to fill whole buffer";

PairingStatus write_all(PairingSocket socket, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pairing_fail(PairingError::io(pairing_io_error_text(errno)));
    }
    if (n == 0) return pairing_fail(PairingError::io("failed to write whole buffer"));
    done += static_cast<size_t>(n);
  }
  return {};
}

PairingStatus read_exact(PairingSocket socket, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(socket, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pairing_fail(PairingError::io(pairing_io_error_text(errno)));
    }
    if (n == 0) return pairing_fail(PairingError::io(kEndOfStream));
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

std::string pairing_io_error_text(int error_number) {
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) return base::errno_text(ETIMEDOUT);
  return base::errno_text(error_number);
}

PairingStatus write_pairing_frame(PairingSocket socket, std::span<const uint8_t> payload) {
  if (payload.empty() || payload.size() > kMaxPairingFrameLength)
    return pairing_fail(PairingError::protocol(std::string(kErrFrameLength)));
  const auto n = static_cast<uint32_t>(payload.size());
  // Header and payload leave in one write: with Nagle off they then travel as one segment, and
  // a peer that closes right after reading cannot make the second half of a frame fail.
  std::vector<uint8_t> frame;
  frame.reserve(4 + payload.size());
  frame.insert(frame.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                             static_cast<uint8_t>(n)});
  frame.insert(frame.end(), payload.begin(), payload.end());
  return write_all(socket, frame);
}

PairingResult<std::vector<uint8_t>> read_pairing_frame(PairingSocket socket) {
  uint8_t header[4];
  if (auto st = read_exact(socket, header); !st) return pairing_fail(st.error());
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  if (n == 0 || n > kMaxPairingFrameLength) return pairing_fail(PairingError::protocol(std::string(kErrFrameLength)));
  std::vector<uint8_t> payload(n);
  if (auto st = read_exact(socket, payload); !st) return pairing_fail(st.error());
  return payload;
}

}  // namespace danvelo::pairing
