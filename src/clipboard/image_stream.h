#pragma once
// Clipboard images between peers: one unidirectional QUIC stream per image and receiver, carrying an
// 18-byte header ("QLCI", version, reserved, width, height, length; big-endian) and the PNG bytes.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/async_sync.h"
#include "base/result.h"
#include "net/quic/quic.h"

namespace danvelo::clipboard {

inline constexpr size_t kImageHeaderSize = 18;
inline constexpr uint8_t kImageStreamVersion = 1;
inline constexpr std::chrono::seconds kOpenStreamTimeout{5};

struct ClipboardImageHeader {
  std::array<uint8_t, 4> magic{};
  uint8_t version = 0;
  uint8_t reserved = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t length = 0;
  bool operator==(const ClipboardImageHeader&) const = default;
};

std::array<uint8_t, kImageHeaderSize> encode_clipboard_image_header(uint32_t width, uint32_t height, uint32_t length);
ClipboardImageHeader parse_clipboard_image_header(std::span<const uint8_t, kImageHeaderSize> bytes);

// Writes one image on a new stream of `connection`; every failure is logged and returned.
base::Task<base::Status> send_clipboard_image(std::shared_ptr<net::quic::Connection> connection, std::vector<uint8_t> png,
                                              uint32_t width, uint32_t height);

// Reads and checks the header; none (logged) when the stream fails, the header is foreign or it
// announces more than the limits.
base::Task<std::optional<ClipboardImageHeader>> read_clipboard_image_header(net::quic::RecvStream& stream);
// Reads the announced PNG bytes; none (logged) when the stream fails or ends early.
base::Task<std::optional<std::vector<uint8_t>>> read_clipboard_image_payload(net::quic::RecvStream& stream,
                                                                              const ClipboardImageHeader& header);

// At most `capacity` holders at once; later ones wait in turn.
class ReceiveLimiter {
 public:
  explicit ReceiveLimiter(size_t capacity) : capacity_(capacity) {}
  class Permit {
   public:
    Permit() = default;
    explicit Permit(ReceiveLimiter* owner) : owner_(owner) {}
    Permit(Permit&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    explicit operator bool() const { return owner_ != nullptr; }
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }

   private:
    ReceiveLimiter* owner_ = nullptr;
  };
  // An empty permit when the wait was cancelled.
  base::Task<Permit> acquire();
  size_t in_use() const;

 private:
  void give_back();
  mutable std::mutex mutex_;
  size_t capacity_;
  size_t used_ = 0;
  base::Notify released_;
};

// Images received and decoded at once in the whole process.
ReceiveLimiter& process_image_limiter();
// The one image at a time of a peer device, shared by all its sessions while any holds it.
std::shared_ptr<ReceiveLimiter> peer_image_limiter(const std::string& device_id);

// What a session's receiver needs besides its streams.
struct ImageReceiverContext {
  // The sending peer's device (empty: unknown), recorded with what is written.
  std::string device_id;
  // Decodes and writes the PNG on the low-priority image pool; unset: the installed clipboard.
  std::function<base::Task<base::Status>(std::vector<uint8_t>)> apply;
  std::shared_ptr<ReceiveLimiter> session_limiter = std::make_shared<ReceiveLimiter>(1);
  ReceiveLimiter* process_limiter = &process_image_limiter();
};

// The context of a session with `device_id`: its limiter is the device's.
ImageReceiverContext peer_image_context(const std::string& device_id);

base::Task<void> receive_clipboard_image(std::unique_ptr<net::quic::RecvStream> stream, ImageReceiverContext context);
// Accepts the session's unidirectional streams until the connection ends.
base::Task<void> clipboard_image_acceptor(std::shared_ptr<net::quic::Connection> connection, ImageReceiverContext context = {});

}  // namespace danvelo::clipboard
