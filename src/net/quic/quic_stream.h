#pragma once
// One QUIC stream's buffers: send data kept until the peer acknowledges it, and received data
// held until the application reads it (its credit goes back to the peer only then).
#include <ngtcp2/ngtcp2.h>

#include <deque>
#include <memory>
#include <optional>

#include "net/quic/quic.h"

namespace danvelo::net::quic {

class ConnImpl;

// A strand's wake-all signal (as base::StrandSignal) that costs nothing while no one waits: it is
// told of every packet and acknowledgement. The count outlives the signal, as a wait that the
// signal's end cancelled still finishes afterwards.
class WaitSignal {
 public:
  explicit WaitSignal(const base::Executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
  Task<void> wait() {
    auto waiters = waiters_;
    ++*waiters;
    co_await timer_.async_wait(base::as_tuple_task);
    --*waiters;
  }
  void notify_all() {
    if (*waiters_ > 0) timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<size_t> waiters_ = std::make_shared<size_t>(0);
};

inline constexpr size_t kRecvBlockBytes = 64 * 1024;
// Acknowledged chunks a stream keeps for reuse (see SendStream::spare_buffer).
inline constexpr size_t kSpareChunks = 4;

struct StreamState {
  StreamState(const base::Executor& ex, int64_t stream_id, bool is_local)
      : id(stream_id), local(is_local), readable(ex), writable(ex) {}

  int64_t id;
  bool local;
  bool bidi() const { return (id & 0x2) == 0; }

  // Send side. Offsets count from the stream's start.
  std::deque<Bytes> chunks;  // unacknowledged data; chunks.front() starts at `chunks_base`
  std::vector<Bytes> spare_chunks;  // acknowledged chunks kept for the writer to fill again
  uint64_t chunks_base = 0;
  // The first chunk holding unsent data as last found, and its stream offset: a packet's data is
  // found without walking the chunks that wait for their acknowledgement.
  size_t unsent_chunk = 0;
  uint64_t unsent_chunk_base = 0;
  uint64_t written = 0;  // queued by the application
  uint64_t sent = 0;     // handed to ngtcp2 (it keeps pointers into `chunks` until acked)
  uint64_t acked = 0;
  bool fin_requested = false;
  bool fin_sent = false;
  bool blocked = false;  // stream flow control
  bool queued = false;   // in the connection's send rotation
  std::optional<uint64_t> peer_stop;   // STOP_SENDING received
  bool write_closed = false;           // reset locally or the stream is gone

  // Receive side: packets' data appended to blocks of kRecvBlockBytes, so a packet costs no
  // allocation of its own. Flow control bounds what is held to the stream's window.
  std::deque<Bytes> recv_chunks;
  size_t recv_front_offset = 0;
  size_t recv_buffered = 0;
  // A read_into waiting with nothing buffered: packets' data is copied straight into its
  // buffer (`reader_filled` bytes so far) and only what does not fit goes to the blocks.
  std::span<uint8_t> reader_room;
  size_t reader_filled = 0;
  bool fin_received = false;
  std::optional<uint64_t> peer_reset;  // RESET_STREAM received
  bool read_stopped = false;

  bool closed = false;  // ngtcp2 has released the stream
  bool accepted = false;  // a peer's stream the application has taken from the accept queue
  WaitSignal readable;
  WaitSignal writable;

  bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  // Fills `v` with unsent data from `sent` on; returns the count used.
  size_t unsent_iov(ngtcp2_vec* v, size_t max);
  void on_acked(uint64_t bytes);
  // The stream ended: nothing more is sent or kept for reuse.
  void drop_chunks();
  Bytes take_spare();
  // Received data in order: into the waiting reader's buffer while nothing is buffered, the
  // rest into the blocks.
  void push_received(const uint8_t* data, size_t len);
  // Moves up to `out.size()` received bytes into `out`; the count moved.
  size_t take_into(std::span<uint8_t> out);
  // Moves up to `max` received bytes out.
  Bytes take(size_t max);
  void drop_received();
};

// The handles given to the application.
std::unique_ptr<SendStream> make_send_stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st);
std::unique_ptr<RecvStream> make_recv_stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st);

}  // namespace danvelo::net::quic
