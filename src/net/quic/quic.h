#pragma once
// The QUIC layer's interface: endpoint -> connection -> streams and datagrams. Implemented over
// ngtcp2 + GnuTLS (make_endpoint) and by an in-memory twin (sim_quic.h) for deterministic tests.
//
// Every operation may be called from any thread or executor. Awaitable operations honour
// cancellation (a cancelled wait returns the error "cancelled").
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/result.h"

namespace danvelo::net::quic {

using base::Result;
using base::Status;
using base::Task;
using Bytes = std::vector<uint8_t>;

// QUIC transport error codes used here.
inline constexpr uint64_t kConnectionRefused = 0x2;

struct TransportSettings {
  std::chrono::milliseconds idle_timeout{10'000};
  std::chrono::milliseconds keep_alive{1'000};  // zero: none
  std::chrono::microseconds initial_rtt{5'000};
  uint64_t max_bidi_streams = 8;  // concurrent streams the peer may open
  uint64_t max_uni_streams = 16;
  uint64_t stream_receive_window = 2 * 1024 * 1024;
  uint64_t receive_window = 4 * 1024 * 1024;
  // The window an accepted connection starts with, until open_receive_window; zero: the full one.
  uint64_t initial_server_receive_window = 0;
  uint64_t send_window = 4 * 1024 * 1024;  // unacknowledged bytes held per connection
  size_t datagram_receive_buffer = 65'536;  // zero: datagrams off
  size_t datagram_send_buffer = 65'536;
  // How long the acknowledgement of a lone packet may wait for an answer to carry it; zero: it
  // goes when ngtcp2 would send it.
  std::chrono::microseconds ack_ride{2'000};
  // Ack-eliciting packets that make their acknowledgement due at once (ngtcp2's own figure is 2;
  // below it the acknowledgement waits an eighth of the round trip). With 1, whatever is written
  // after a packet arrives carries its acknowledgement.
  size_t ack_threshold = 2;
};

struct EndpointConfig {
  std::string bind_address = "0.0.0.0";
  uint16_t port = 0;            // zero: an ephemeral port
  std::string alpn;             // the one application protocol offered and accepted
  std::string certificate_name; // the self-signed certificate's only subject-alternative name
  TransportSettings transport;
  int socket_buffer_bytes = 8 * 1024 * 1024;  // receive and send, best effort
  // Also try the privileged forms that pass the system's maximum (SO_RCVBUFFORCE, SO_SNDBUFFORCE).
  bool force_socket_buffers = false;
  // How far a source address is vouched for (higher: better; 0: it churned), asked once for each
  // attempt that would be held. With the held attempts at their limit, a newcomer takes the place
  // of the oldest of the lowest standing when that one stands below it or churned; else the
  // newcomer is dropped. Unset: every source stands at 1.
  std::function<uint8_t(const std::string& ip)> source_standing;
  // Told of each attempt dropped for lack of room: the source dropped and whether it was a held one.
  std::function<void(const std::string& ip, bool held)> on_attempt_dropped;
  // Told, on the endpoint's strand, of each datagram that no connection took from an address this
  // endpoint is dialling by a handshake that has heard nothing from it yet (the peer's own new
  // attempt, a packet of an old connection): that peer is there. The source IP. A handshake the
  // peer answers is left to go on.
  std::function<void(const std::string& ip)> on_dialled_peer_heard;
  // Told, on the endpoint's strand, of each datagram that no connection took, whatever its source
  // (a packet of a connection this side has ended, a new attempt): the source IP.
  std::function<void(const std::string& ip)> on_stray_datagram;
};

// The socket buffer sizes an endpoint obtained, as the system reports them; zero when unknown.
struct SocketBufferSizes {
  int receive = 0;
  int send = 0;
};

enum class DatagramError { Unsupported, TooLarge, ConnectionLost };
std::string datagram_error_text(DatagramError e);

// How a connection ended.
struct CloseInfo {
  enum class Kind { Application, Transport, IdleTimeout, Reset, EndpointClosed, HandshakeFailed };
  Kind kind = Kind::Application;
  bool by_peer = false;
  uint64_t code = 0;
  std::string reason;
};
// The connection-error text, e.g. "closed by peer: 0: user_disconnect" or "timed out".
std::string close_info_text(const CloseInfo& info);

class SendStream {
 public:
  virtual ~SendStream() = default;  // dropping the handle finishes the stream
  virtual int64_t id() const = 0;
  // Writes every byte, waiting while flow control or the connection's send window holds it back.
  virtual Task<Status> write_all(std::span<const uint8_t> data) = 0;
  // The same for a buffer the caller gives away: it is kept as it is until acknowledged, with no
  // copy. A buffer larger than the connection's send window is copied in pieces instead.
  virtual Task<Status> write_owned(Bytes data);
  // A buffer given to write_owned earlier and acknowledged since, with its size and contents as
  // they were, to be filled and given again (no allocation, no clearing); empty when there is none.
  virtual Task<Bytes> spare_buffer();
  // No more data; queued bytes are still delivered.
  virtual Status finish() = 0;
  // Abandons the stream with an application code.
  virtual void reset(uint64_t code) = 0;
};

class RecvStream {
 public:
  virtual ~RecvStream() = default;  // dropping the handle before the end stops the stream (code 0)
  virtual int64_t id() const = 0;
  // Up to `max` bytes; an empty result means the peer finished the stream.
  virtual Task<Result<Bytes>> read_some(size_t max) = 0;
  // Up to `out.size()` bytes into `out`, the count read; zero means the peer finished the stream.
  // While it waits with nothing buffered, arriving data is copied straight into `out`.
  virtual Task<Result<size_t>> read_into(std::span<uint8_t> out);
  // Exactly `out.size()` bytes; an error if the stream ends first.
  virtual Task<Status> read_exact(std::span<uint8_t> out) = 0;
  // Asks the peer to stop sending.
  virtual void stop(uint64_t code) = 0;
  // Nothing this reader has read so far will be answered: an acknowledgement held back for an
  // answer to carry (TransportSettings::ack_ride) goes at once.
  virtual void nothing_to_answer() {}
};

struct BiStream {
  std::unique_ptr<SendStream> send;
  std::unique_ptr<RecvStream> recv;
};

class Connection {
 public:
  virtual ~Connection() = default;  // dropping the last handle closes with code 0

  // Opening waits for stream credit from the peer. Accepting gives the peer's streams in order.
  virtual Task<Result<BiStream>> open_bi() = 0;
  virtual Task<Result<std::unique_ptr<SendStream>>> open_uni() = 0;
  virtual Task<Result<BiStream>> accept_bi() = 0;
  virtual Task<Result<std::unique_ptr<RecvStream>>> accept_uni() = 0;

  // Never waits: a full queue drops its oldest datagram.
  virtual std::expected<void, DatagramError> send_datagram(std::span<const uint8_t> data) = 0;
  virtual Task<Result<Bytes>> read_datagram() = 0;
  virtual size_t max_datagram_size() const = 0;  // zero when the peer takes none

  // Idempotent; the first close's code and reason are the ones sent.
  virtual void close(uint64_t code, std::string_view reason) = 0;
  // Resolves once the connection has ended, locally or by the peer.
  virtual Task<CloseInfo> closed() = 0;
  // Resolves once the peer has acknowledged every byte written to the connection's streams so
  // far (or the connection has ended). The default: at once.
  virtual Task<void> sent_data_acknowledged() { co_return; }
  virtual std::optional<CloseInfo> close_info() const = 0;

  // TLS keying-material exporter of this session.
  virtual Result<Bytes> export_keying_material(std::string_view label, std::span<const uint8_t> context,
                                               size_t length) const = 0;
  virtual std::chrono::nanoseconds rtt() const = 0;  // smoothed, never waits
  virtual uint64_t stable_id() const = 0;            // unique among live connections
  virtual std::string remote_address() const = 0;    // "a.b.c.d:port"
  // The executor on which this connection's operations complete without a hop to another
  // thread; none when every executor serves alike. A run of several stream operations that
  // waits on each in turn is quicker there.
  virtual std::optional<base::Executor> home_executor() const { return std::nullopt; }
  // Gives an accepted connection that started with a small receive window the full one.
  virtual void open_receive_window() {}
};

// A connection attempt seen before its handshake. The ngtcp2 endpoint hands out only attempts
// whose source address answered a Retry, so `remote_ip` is an address the peer can receive at.
class Incoming {
 public:
  virtual ~Incoming() = default;  // dropping it unanswered drops the attempt silently
  virtual std::string remote_address() const = 0;
  virtual std::string remote_ip() const = 0;
  // Accepts and waits for the handshake to complete. Cancelling the wait drops the attempt.
  virtual Task<Result<std::shared_ptr<Connection>>> accept() = 0;
  // Answers with CONNECTION_REFUSED and an empty reason.
  virtual void refuse() = 0;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // The next attempt; none once the endpoint is closed.
  virtual Task<std::unique_ptr<Incoming>> accept() = 0;
  // Dials `address` ("a.b.c.d:port") and waits for the handshake.
  virtual Task<Result<std::shared_ptr<Connection>>> connect(std::string address, std::string server_name) = 0;
  // Closes every connection (code 0) and ends accept.
  virtual void close() = 0;
  virtual uint16_t local_port() const = 0;
  virtual SocketBufferSizes socket_buffer_sizes() const { return {}; }
};

// Why an endpoint could not be built, by stage; `text` is the library's or the system's text.
struct EndpointError {
  enum class Stage { Certificate, ServerTls, ClientTls, Socket, Bind, Endpoint };
  Stage stage;
  std::string text;
  int os_error = 0;  // errno of a failed bind, else 0
  // The bind failed because another socket holds the address and port.
  bool port_in_use() const { return stage == Stage::Bind && os_error == EADDRINUSE; }
};

// The ngtcp2 endpoint, bound as configured and serving both roles.
std::expected<std::shared_ptr<Endpoint>, EndpointError> make_endpoint(const base::Executor& ex,
                                                                      const EndpointConfig& config);

// "a.b.c.d:port" -> parts; an error for anything else.
Result<std::pair<std::string, uint16_t>> parse_socket_address(std::string_view text);

}  // namespace danvelo::net::quic
