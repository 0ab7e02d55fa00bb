#pragma once
// One ngtcp2 connection with its TLS session, write pass, timers and close states. Everything
// here runs on the owning endpoint's strand, except the members marked "any thread".
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "base/async_task.h"
#include "net/quic/quic_stream.h"
#include "net/quic/quic_tls.h"

namespace danvelo::net::quic {

// Straight over the io_context's executor (see base::loop_strand).
using Strand = base::LoopStrand;

// A strand of the io_context that runs `ex`; any other kind of executor is refused
// (std::invalid_argument).
inline Strand make_loop_strand(const base::Executor& ex) {
  if (auto strand = base::loop_strand(ex)) return *strand;
  throw std::invalid_argument("a QUIC endpoint runs on an io_context");
}

// Runs `task` on `strand` and waits for it; a caller whose own executor is that strand awaits it
// in place, without two trips through the strand's queue.
template <class T>
Task<T> run_on_strand(const Strand& strand, Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  if (const auto* own = ex.template target<Strand>(); own && *own == strand) co_return co_await std::move(task);
  co_return co_await base::run_on(strand, std::move(task));
}

class ConnImpl;

// What a connection needs from its endpoint.
class ConnectionHost {
 public:
  virtual ~ConnectionHost() = default;
  virtual const Strand& strand() const = 0;
  // Sends `len` bytes as packets of `segment` bytes (the last may be shorter). False when the
  // socket would block: nothing was sent.
  virtual bool send_packets(const ngtcp2_path& path, const uint8_t* data, size_t len, size_t segment) = 0;
  virtual void wait_writable(std::shared_ptr<ConnImpl> conn) = 0;
  virtual void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<ConnImpl>& conn) = 0;
  virtual void remove_cid(const ngtcp2_cid& cid) = 0;
  virtual void connection_gone(ConnImpl* conn) = 0;
};

struct ConnParams {
  bool server = false;
  TransportSettings transport;
  std::string alpn;
  std::shared_ptr<TlsCredentials> credentials;
  std::string server_name;  // client only
};

inline constexpr size_t kCidLength = 16;  // every locally issued connection id
// Congestion-window bytes stream data leaves free while datagrams are on.
inline constexpr uint64_t kDatagramReserve = 4 * 1452;
// Stream bytes in flight while datagrams were sent in the last 100 ms.
inline constexpr uint64_t kStreamInflightWithDatagrams = 256 * 1024;
inline constexpr uint64_t kDatagramActiveNs = 100'000'000;
// Retry delay for a due expiry that handling left in place.
inline constexpr uint64_t kStuckExpiryRetryNs = 1'000'000;

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  ConnImpl(std::shared_ptr<ConnectionHost> host, ConnParams params, const ngtcp2_addr& local, const ngtcp2_addr& remote);
  ~ConnImpl();

  // Set-up (strand). Server: from the header of the client's Initial that carried a valid Retry
  // token, and the connection id the client first chose (`original_dcid`, from that token).
  Status init_client();
  Status init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid);

  // Packet input and timers (strand).
  void on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const uint8_t* data, size_t len);
  void flush();
  void schedule_flush();  // any thread
  const std::vector<ngtcp2_cid>& issued_cids() const { return cids_; }

  // Awaitables, each to be run on the strand.
  Task<Status> handshake();
  Task<Result<std::shared_ptr<StreamState>>> open_stream(bool bidi);
  Task<Result<std::shared_ptr<StreamState>>> accept_stream(bool bidi);
  Task<Status> write(std::shared_ptr<StreamState> st, std::span<const uint8_t> data);
  // Takes `data` as it is, once the send window has room for all of it.
  Task<Status> write_owned(std::shared_ptr<StreamState> st, Bytes data);
  Task<Result<Bytes>> read_some(std::shared_ptr<StreamState> st, size_t max);
  Task<Result<size_t>> read_into(std::shared_ptr<StreamState> st, std::span<uint8_t> out);
  Task<Status> read_exact(std::shared_ptr<StreamState> st, std::span<uint8_t> out);
  Task<Result<Bytes>> read_datagram();
  Task<CloseInfo> wait_closed();
  // Until no stream byte written is left unacknowledged (true), or the end (false).
  Task<bool> wait_all_acknowledged();

  // Any thread.
  void close(uint64_t code, std::string reason);
  void close_as(CloseInfo info);  // ends without the peer's part (the endpoint is closing)
  // A handshake waited on no longer: tells the peer and keeps the connection ids for the closing
  // period, so the peer's late packets get the close again instead of looking like a new attempt.
  void abandon_handshake(std::string reason);
  Status finish(const std::shared_ptr<StreamState>& st);
  void reset(const std::shared_ptr<StreamState>& st, uint64_t code);
  void stop(const std::shared_ptr<StreamState>& st, uint64_t code);
  // A reader will answer nothing it has read: a held-back acknowledgement goes now.
  void end_ack_ride();
  std::expected<void, DatagramError> send_datagram(std::span<const uint8_t> data);
  std::optional<CloseInfo> close_info() const;
  Result<Bytes> export_keying_material(std::string_view label, std::span<const uint8_t> ctx, size_t len) const;
  // Raises the connection's receive window from the initial size to the full one (once).
  void open_receive_window();
  std::chrono::nanoseconds rtt() const { return std::chrono::nanoseconds(rtt_ns_.load(std::memory_order_relaxed)); }
  uint64_t stable_id() const { return id_; }
  const std::string& remote_text() const { return remote_text_; }
  size_t max_datagram_size() const { return max_dgram_.load(); }
  bool ended() const { return ended_.load(); }
  const Strand& strand() const { return host_->strand(); }

  // Callbacks from ngtcp2 (strand).
  int on_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len, StreamState* st);
  int on_stream_open(int64_t id);
  int on_stream_close(int64_t id, std::optional<uint64_t> app_code, StreamState* st);
  // One more stream of the kind of `id` the peer may open.
  void return_stream_credit(int64_t id);
  int on_stream_reset(int64_t id, uint64_t code, StreamState* st);
  int on_stream_stop_sending(int64_t id, uint64_t code, StreamState* st);
  int on_acked(int64_t id, uint64_t len, StreamState* st);
  int on_extend_stream(int64_t id, StreamState* st);
  int on_extend_streams(bool bidi);
  int on_handshake_completed();
  int on_datagram(const uint8_t* data, size_t len);
  int on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen);
  int on_remove_cid(const ngtcp2_cid* cid);
  ngtcp2_conn* raw() const { return conn_; }

 private:
  enum class State { Handshaking, Established, Closing, Draining, Ended };

  ngtcp2_settings make_settings() const;
  ngtcp2_transport_params make_params() const;
  ngtcp2_callbacks make_callbacks() const;
  void after_io();
  void arm_timer();
  void on_timer();
  // Sets the wait to `expiry` (never 0) or drops it; see expiry_fd_.
  void wait_for_expiry(ngtcp2_tstamp expiry);
  void drop_expiry_wait();
  void fail_local(int liberr);         // a library error: close with the matching code
  void enter_draining();
  void enter_end_period(State state);  // closing or draining: 3 x PTO, then the end
  bool write_close_packet(const ngtcp2_ccerr& ccerr);  // false when nothing could be written
  // Sends the close and enters the closing period; ends at once when no close could be written.
  void close_with(const ngtcp2_ccerr& ccerr, CloseInfo info);
  void end(CloseInfo info, bool silently);
  void set_close_info(CloseInfo info);
  void wake_all();
  void send_close_packet();
  void queue_sendable(StreamState* st);
  // Why `st` takes no more data, if it does not.
  std::optional<std::string> write_refusal(const StreamState& st) const;
  Task<Result<bool>> wait_readable(const std::shared_ptr<StreamState>& st);
  void consumed(StreamState& st, size_t n);
  bool send_batch(const uint8_t* buf, size_t len, size_t segment);
  std::string error_text() const;
  StreamState* find_stream(int64_t id, StreamState* hint);
  void update_mirrors();

  std::shared_ptr<ConnectionHost> host_;
  ConnParams params_;
  ngtcp2_sockaddr_union local_addr_{};
  ngtcp2_sockaddr_union remote_addr_{};
  ngtcp2_path path_{};
  ngtcp2_conn* conn_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::unique_ptr<TlsSession> tls_;
  mutable std::mutex tls_mu_;  // the TLS session, against the exporter on other threads

  State state_ = State::Handshaking;
  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::map<int64_t, std::shared_ptr<StreamState>> accept_bidi_, accept_uni_;
  std::deque<int64_t> sendable_;
  uint64_t unacked_total_ = 0;
  std::deque<Bytes> dgram_in_;
  size_t dgram_in_bytes_ = 0;
  std::vector<ngtcp2_cid> cids_;
  Bytes close_packet_;
  // Packets received while closing, and the count at which the close packet is sent again
  // (1, 2, 4, ...): two sides closing at once would otherwise echo their closes until the closing
  // period ends.
  uint64_t closing_received_ = 0;
  uint64_t closing_next_answer_ = 1;
  std::unique_ptr<uint8_t[]> txbuf_;
  size_t txbuf_size_ = 0;
  Bytes pending_tx_;  // a batch the socket refused, with its segment size
  size_t pending_segment_ = 0;
  bool waiting_writable_ = false;
  bool datagrams_on_ = false;  // the peer takes datagrams
  bool window_opened_ = false;
  ngtcp2_tstamp last_dgram_ts_ = 0;  // when a datagram last left
  // ngtcp2 acknowledges a packet an eighth of the round trip after it arrives: on a LAN that is
  // before the program's answer is written, so an answer would cost two packets (and each side a
  // wake-up). While a packet with stream data is the only packet with data since this side last
  // sent and nothing waits to be sent, nothing is written until `ack_ride_until_` (the
  // transport's ack_ride after it arrived); an answer written by then carries the
  // acknowledgement, else it goes alone then. With a second packet with data in (stream data or
  // a datagram), ngtcp2's immediate acknowledgement goes as before. Datagrams alone (the
  // pointer's, which nothing answers) are acknowledged as before.
  size_t rx_since_tx_ = 0;       // packets with stream data or a datagram since this side last sent
  bool rx_data_ = false;         // the packet being read has some
  bool rx_stream_data_ = false;  // ... and some of it is stream data
  ngtcp2_tstamp ack_ride_until_ = 0;
  bool riding_ack(ngtcp2_tstamp now);

  WaitSignal handshake_sig_, open_sig_, accept_sig_, dgram_sig_, closed_sig_, window_sig_;
  // The expiry's own timerfd, moved later or disarmed exactly: an asio timer moved later or
  // cancelled still wakes the runtime at its old time when it was the earliest one. `timer_`
  // serves only when no timerfd could be made.
  int expiry_fd_ = -1;
  asio::posix::stream_descriptor expiry_wait_;
  bool expiry_waiting_ = false;
  asio::steady_timer timer_;
  ngtcp2_tstamp armed_expiry_ = 0;  // the expiry waited for, 0 when none
  ngtcp2_tstamp due_handled_ = 0;   // the last already-due expiry handed to the strand
  bool expiry_posted_ = false;
  asio::steady_timer end_timer_;

  mutable std::mutex shared_mu_;  // close_info_, dgram_out_
  std::optional<CloseInfo> close_info_;
  std::deque<Bytes> dgram_out_;
  size_t dgram_out_bytes_ = 0;

  std::atomic<int64_t> rtt_ns_{0};
  std::atomic<size_t> max_dgram_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> flush_posted_{false};
  uint64_t id_;
  std::string remote_text_;
};

std::string sockaddr_text(const sockaddr* sa);

}  // namespace danvelo::net::quic
