#include "pairing/protocol_frame.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "base/result.h"

namespace danvelo::pairing {
namespace {

constexpr const char* kEndOfStream = "failed to fill whole buffer";

PairingStatus write_all(PairingSocket socket, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(socket.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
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
    ssize_t n = ::recv(socket.fd, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pairing_fail(PairingError::io(pairing_io_error_text(errno)));
    }
    if (n == 0) return pairing_fail(PairingError::io(kEndOfStream));
    done += static_cast<size_t>(n);
  }
  return {};
}

// Real time between two looks at the reader's clock while waiting.
constexpr std::chrono::milliseconds kClockCheckInterval{50};

}  // namespace

PairingFrameReader::PairingFrameReader(int fd, const base::Clock& clock, std::chrono::milliseconds stage_timeout)
    : fd_(fd), clock_(&clock), stage_timeout_(stage_timeout), deadline_(clock.now() + stage_timeout) {
  header_.reserve(4);
}

PairingResult<std::vector<uint8_t>> PairingFrameReader::read_frame() {
  for (;;) {
    auto frame = poll_frame(kClockCheckInterval);
    if (!frame) return pairing_fail(frame.error());
    if (*frame) return std::move(**frame);
    if (clock_->now() >= deadline_) return pairing_fail(PairingError::io(pairing_io_error_text(ETIMEDOUT)));
  }
}

PairingResult<std::optional<std::vector<uint8_t>>> PairingFrameReader::poll_frame(std::chrono::milliseconds wait) {
  const auto real_until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (payload_ && payload_done_ == payload_->size()) {
      std::vector<uint8_t> frame = std::move(*payload_);
      payload_.reset();
      payload_done_ = 0;
      header_.clear();
      return std::optional<std::vector<uint8_t>>(std::move(frame));
    }
    uint8_t* into;
    size_t want;
    uint8_t header_bytes[4];
    if (!payload_) {
      into = header_bytes;
      want = 4 - header_.size();
    } else {
      into = payload_->data() + payload_done_;
      want = payload_->size() - payload_done_;
    }
    const ssize_t n = ::recv(fd_, into, want, MSG_DONTWAIT);
    if (n > 0) {
      if (!payload_) {
        header_.insert(header_.end(), header_bytes, header_bytes + n);
        if (header_.size() == 4) {
          const uint32_t length = (uint32_t{header_[0]} << 24) | (uint32_t{header_[1]} << 16) | (uint32_t{header_[2]} << 8) | header_[3];
          if (length == 0 || length > kMaxPairingFrameLength)
            return pairing_fail(PairingError::protocol(std::string(kErrFrameLength)));
          payload_.emplace(length);
        }
      } else {
        payload_done_ += static_cast<size_t>(n);
      }
      continue;
    }
    if (n == 0) return pairing_fail(PairingError::io(kEndOfStream));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return pairing_fail(PairingError::io(pairing_io_error_text(errno)));

    // Nothing to read: wait with the time left, looking at the clock now and then.
    if (clock_->now() >= deadline_) return std::optional<std::vector<uint8_t>>();
    const auto real_left = std::chrono::duration_cast<std::chrono::milliseconds>(real_until - std::chrono::steady_clock::now());
    if (real_left.count() <= 0) return std::optional<std::vector<uint8_t>>();
    const auto clock_left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - clock_->now());
    const auto slice = std::min({real_left, clock_left, kClockCheckInterval});
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(slice.count(), 1)));
    if (ready < 0 && errno != EINTR) return pairing_fail(PairingError::io(pairing_io_error_text(errno)));
  }
}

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
  if (socket.reader) return socket.reader->read_frame();
  uint8_t header[4];
  if (auto st = read_exact(socket, header); !st) return pairing_fail(st.error());
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  if (n == 0 || n > kMaxPairingFrameLength) return pairing_fail(PairingError::protocol(std::string(kErrFrameLength)));
  std::vector<uint8_t> payload(n);
  if (auto st = read_exact(socket, payload); !st) return pairing_fail(st.error());
  return payload;
}

}  // namespace danvelo::pairing
