#include "net/quic/quic_connection.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <unistd.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/timerfd.h"

namespace danvelo::net::quic {
namespace {

using namespace std::chrono;

std::atomic<uint64_t> g_next_conn_id{1};

ngtcp2_tstamp now_ns() {
  return static_cast<ngtcp2_tstamp>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

void random_bytes(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

ConnImpl* self(void* user) { return static_cast<ConnImpl*>(user); }
StreamState* sst(void* p) { return static_cast<StreamState*>(p); }

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->raw(); }

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* u,
                        void* su) {
  return self(u)->on_stream_data(flags, id, data, len, sst(su));
}
int cb_stream_open(ngtcp2_conn*, int64_t id, void* u) { return self(u)->on_stream_open(id); }
int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void* su) {
  std::optional<uint64_t> app_code;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) app_code = code;
  return self(u)->on_stream_close(id, app_code, sst(su));
}
int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* u, void* su) {
  return self(u)->on_stream_reset(id, code, sst(su));
}
int cb_stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* u, void* su) {
  return self(u)->on_stream_stop_sending(id, code, sst(su));
}
int cb_acked(ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* u, void* su) {
  return self(u)->on_acked(id, len, sst(su));
}
int cb_extend_stream(ngtcp2_conn*, int64_t id, uint64_t, void* u, void* su) { return self(u)->on_extend_stream(id, sst(su)); }
int cb_extend_bidi(ngtcp2_conn*, uint64_t, void* u) { return self(u)->on_extend_streams(true); }
int cb_extend_uni(ngtcp2_conn*, uint64_t, void* u) { return self(u)->on_extend_streams(false); }
int cb_handshake_completed(ngtcp2_conn*, void* u) { return self(u)->on_handshake_completed(); }
int cb_datagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) { return self(u)->on_datagram(data, len); }
int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* u) {
  return self(u)->on_new_cid(cid, token, cidlen);
}
int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* u) { return self(u)->on_remove_cid(cid); }

std::string cancelled_text() { return "cancelled"; }

void debug_log(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputc('\n', stderr);
}

}  // namespace

std::string sockaddr_text(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    return fmt::format("[{}]:{}", buf, ntohs(in6->sin6_port));
  }
  return "unknown";
}

ConnImpl::ConnImpl(std::shared_ptr<ConnectionHost> host, ConnParams params, const ngtcp2_addr& local,
                   const ngtcp2_addr& remote)
    : host_(std::move(host)),
      params_(std::move(params)),
      handshake_sig_(host_->strand()),
      open_sig_(host_->strand()),
      accept_sig_(host_->strand()),
      dgram_sig_(host_->strand()),
      closed_sig_(host_->strand()),
      window_sig_(host_->strand()),
      expiry_wait_(host_->strand()),
      timer_(host_->strand()),
      end_timer_(host_->strand()),
      id_(g_next_conn_id.fetch_add(1)) {
  std::memcpy(&local_addr_, local.addr, local.addrlen);
  std::memcpy(&remote_addr_, remote.addr, remote.addrlen);
  path_.local = {&local_addr_.sa, local.addrlen};
  path_.remote = {&remote_addr_.sa, remote.addrlen};
  remote_text_ = sockaddr_text(&remote_addr_.sa);
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  if (base::open_monotonic_timerfd(expiry_wait_)) expiry_fd_ = expiry_wait_.native_handle();
}

ConnImpl::~ConnImpl() {
  if (conn_) ngtcp2_conn_del(conn_);
}

// Path MTU probes, smallest first. The endpoint speaks IPv4 only, so a 1500-byte Ethernet path
// carries 1472 bytes of UDP payload (the library's own probes stop at the IPv6 figure, 1452).
constexpr uint16_t kPmtudProbes[] = {1406, 1452, 1472};

ngtcp2_settings ConnImpl::make_settings() const {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ns();
  s.cc_algo = NGTCP2_CC_ALGO_BBR;
  s.initial_rtt = static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(params_.transport.initial_rtt).count());
  s.max_tx_udp_payload_size = kPmtudProbes[std::size(kPmtudProbes) - 1];
  s.pmtud_probes = kPmtudProbes;
  s.pmtud_probeslen = std::size(kPmtudProbes);
  s.ack_thresh = params_.transport.ack_threshold;
  if (std::getenv("DANVELO_QUIC_TRACE")) s.log_printf = debug_log;
  s.handshake_timeout = static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(params_.transport.idle_timeout).count());
  return s;
}

ngtcp2_transport_params ConnImpl::make_params() const {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  const auto& t = params_.transport;
  p.initial_max_streams_bidi = t.max_bidi_streams;
  p.initial_max_streams_uni = t.max_uni_streams;
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(t.idle_timeout).count());
  p.max_datagram_frame_size = t.datagram_receive_buffer > 0 ? 65535 : 0;
  return p;
}

ngtcp2_callbacks ConnImpl::make_callbacks() const {
  ngtcp2_callbacks cb{};
  cb.client_initial = params_.server ? nullptr : ngtcp2_crypto_client_initial_cb;
  cb.recv_client_initial = params_.server ? ngtcp2_crypto_recv_client_initial_cb : nullptr;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.recv_retry = params_.server ? nullptr : ngtcp2_crypto_recv_retry_cb;
  cb.extend_max_local_streams_bidi = cb_extend_bidi;
  cb.extend_max_local_streams_uni = cb_extend_uni;
  cb.rand = rand_cb;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_stream;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = cb_datagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

Status ConnImpl::init_client() {
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  random_bytes(dcid.data, dcid.datalen);
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  auto settings = make_settings();
  auto params = make_params();
  auto cb = make_callbacks();
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return base::fail(fmt::format("ngtcp2_conn_client_new: {}", ngtcp2_strerror(rv)));
  window_opened_ = true;
  auto tls = TlsSession::client(*params_.credentials, params_.alpn, params_.server_name, &ref_);
  if (!tls) return base::fail(tls.error());
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->get());
  if (params_.transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(params_.transport.keep_alive).count()));
  cids_.push_back(scid);
  return {};
}

Status ConnImpl::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid& original_dcid) {
  ngtcp2_cid scid;
  scid.datalen = kCidLength;
  random_bytes(scid.data, scid.datalen);
  auto settings = make_settings();
  settings.token = hd.token;
  settings.tokenlen = hd.tokenlen;
  settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  auto params = make_params();
  params.original_dcid = original_dcid;
  params.original_dcid_present = 1;
  params.retry_scid = hd.dcid;
  params.retry_scid_present = 1;
  const auto& t = params_.transport;
  if (t.initial_server_receive_window > 0 && t.initial_server_receive_window < t.receive_window)
    params.initial_max_data = t.initial_server_receive_window;
  else
    window_opened_ = true;
  params.stateless_reset_token_present = 1;
  random_bytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
  auto cb = make_callbacks();
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path_, hd.version, &cb, &settings, &params, nullptr, this);
  if (rv != 0) return base::fail(fmt::format("ngtcp2_conn_server_new: {}", ngtcp2_strerror(rv)));
  auto tls = TlsSession::server(*params_.credentials, params_.alpn, &ref_);
  if (!tls) return base::fail(tls.error());
  tls_ = std::move(*tls);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_->get());
  if (params_.transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(duration_cast<nanoseconds>(params_.transport.keep_alive).count()));
  cids_.push_back(scid);
  return {};
}

// ---- input and timers -------------------------------------------------------------------

void ConnImpl::on_packet(const ngtcp2_path& path, const ngtcp2_pkt_info& pi, const uint8_t* data, size_t len) {
  switch (state_) {
    case State::Closing:
      if (++closing_received_ >= closing_next_answer_) {
        closing_next_answer_ *= 2;
        send_close_packet();
      }
      return;
    case State::Draining:
    case State::Ended:
      return;
    default:
      break;
  }
  int rv;
  const ngtcp2_tstamp arrived = now_ns();
  const bool established = state_ == State::Established;  // not the packet that completes the handshake
  rx_data_ = false;
  rx_stream_data_ = false;
  {
    std::lock_guard lk(tls_mu_);
    rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, arrived);
  }
  if (rv == 0 && established && rx_data_) {
    const auto ride = static_cast<ngtcp2_tstamp>(duration_cast<nanoseconds>(params_.transport.ack_ride).count());
    ack_ride_until_ = ++rx_since_tx_ == 1 && rx_stream_data_ && ride > 0 ? arrived + ride : 0;
  }
  if (rv != 0) {
    if (rv == NGTCP2_ERR_DRAINING) {
      enter_draining();
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      end(CloseInfo{CloseInfo::Kind::Transport, false, 0, "connection dropped"}, true);
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      fail_local(rv);
    } else {
      fail_local(rv);
    }
    return;
  }
  update_mirrors();
}

void ConnImpl::update_mirrors() {
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(conn_, &info);
  rtt_ns_.store(static_cast<int64_t>(info.smoothed_rtt), std::memory_order_relaxed);
}

void ConnImpl::schedule_flush() {
  if (flush_posted_.exchange(true)) return;
  auto run = [self = shared_from_this()] {
    self->flush_posted_.store(false);
    self->flush();
  };
  // Inside a strand handler the pass runs after it; elsewhere it runs now when the strand is
  // free, without waking another thread for it.
  if (host_->strand().running_in_this_thread()) {
    asio::post(host_->strand(), std::move(run));
  } else {
    asio::dispatch(host_->strand(), std::move(run));
  }
}

bool ConnImpl::riding_ack(ngtcp2_tstamp now) {
  if (rx_since_tx_ != 1 || now >= ack_ride_until_ || !sendable_.empty() || !pending_tx_.empty()) return false;
  std::lock_guard lk(shared_mu_);
  return dgram_out_.empty();
}

// The wait follows the connection's expiry, earlier or later, and is dropped when nothing is
// due, so an idle connection wakes only when something is. An expiry already due (a pacing
// slot, or an ACK owed) runs on the strand right after the current handler, without a timer.
void ConnImpl::arm_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry != UINT64_MAX && expiry < ack_ride_until_ && riding_ack(now_ns())) expiry = ack_ride_until_;
  if (expiry == UINT64_MAX) {
    // Nothing is due any more: a wait for an earlier expiry would only wake for nothing.
    if (armed_expiry_ != 0) {
      armed_expiry_ = 0;
      drop_expiry_wait();
    }
    return;
  }
  ngtcp2_tstamp now = now_ns();
  if (expiry <= now) {
    if (expiry_posted_) return;
    if (expiry != due_handled_) {
      expiry_posted_ = true;
      due_handled_ = expiry;
      asio::post(host_->strand(), [w = weak_from_this()] {
        if (auto s = w.lock()) {
          s->expiry_posted_ = false;
          s->on_timer();
        }
      });
      return;
    }
    // Handling it moved nothing: wait a little instead of turning the strand over and over.
    expiry = now + kStuckExpiryRetryNs;
  }
  // The wait follows the expiry both ways: one left at an earlier expiry (an acknowledged
  // packet's loss timer, a delayed acknowledgement already sent) would wake for nothing.
  if (armed_expiry_ == expiry) return;
  armed_expiry_ = expiry;
  wait_for_expiry(expiry);
}

void ConnImpl::wait_for_expiry(ngtcp2_tstamp expiry) {
  if (expiry_fd_ < 0) {
    timer_.expires_at(steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(expiry))));
    timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto s = w.lock()) {
        s->armed_expiry_ = 0;
        s->on_timer();
      }
    });
    return;
  }
  // ngtcp2's timestamps are steady_clock's.
  base::arm_timerfd_at(expiry_fd_, steady_clock::time_point(duration_cast<steady_clock::duration>(nanoseconds(expiry))));
  if (expiry_waiting_) return;
  expiry_waiting_ = true;
  expiry_wait_.async_wait(asio::posix::descriptor_base::wait_read, [w = weak_from_this()](const asio::error_code& ec) {
    auto s = w.lock();
    if (!s) return;
    s->expiry_waiting_ = false;
    if (ec) return;
    uint64_t fired = 0;
    if (::read(s->expiry_fd_, &fired, sizeof fired) != static_cast<ssize_t>(sizeof fired)) {
      // Moved later or dropped after it became readable: wait for what is set now.
      if (s->armed_expiry_ != 0) s->wait_for_expiry(s->armed_expiry_);
      return;
    }
    s->armed_expiry_ = 0;
    s->on_timer();
  });
}

void ConnImpl::drop_expiry_wait() {
  if (expiry_fd_ < 0) {
    timer_.cancel();
    return;
  }
  base::disarm_timerfd(expiry_fd_);  // the pending wait stays, and never completes
}

void ConnImpl::on_timer() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end(CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, ""}, true);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end(CloseInfo{CloseInfo::Kind::IdleTimeout, false, 0, ""}, true);
    return;
  }
  if (rv != 0) {
    fail_local(rv);
    return;
  }
  flush();
}

// ---- write pass ---------------------------------------------------------------------------

bool ConnImpl::send_batch(const uint8_t* buf, size_t len, size_t segment) {
  if (len == 0) return true;
  rx_since_tx_ = 0;
  if (host_->send_packets(path_, buf, len, segment)) return true;
  pending_tx_.assign(buf, buf + len);
  pending_segment_ = segment;
  if (!waiting_writable_) {
    waiting_writable_ = true;
    host_->wait_writable(shared_from_this());
  }
  return false;
}

void ConnImpl::queue_sendable(StreamState* st) {
  if (st->queued || st->write_closed) return;
  st->queued = true;
  sendable_.push_back(st->id);
}

void ConnImpl::flush() {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  if (riding_ack(now_ns())) {
    arm_timer();
    return;
  }
  waiting_writable_ = false;
  if (!pending_tx_.empty()) {
    Bytes pending = std::move(pending_tx_);
    pending_tx_.clear();
    if (!send_batch(pending.data(), pending.size(), pending_segment_)) return;
  }
  const size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  const size_t max_pkts = std::clamp<size_t>(quantum / std::max<size_t>(max_udp, 1), 1, 64);
  if (txbuf_size_ < max_pkts * max_udp) {
    txbuf_size_ = max_pkts * max_udp;
    txbuf_ = std::make_unique_for_overwrite<uint8_t[]>(txbuf_size_);  // written before it is sent
  }
  uint8_t* const base = txbuf_.get();
  size_t used = 0;      // bytes of complete packets in the batch
  size_t segment = 0;   // size of the batch's first packet
  size_t npkts = 0;
  ngtcp2_tstamp ts = now_ns();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;

  for (;;) {
    uint8_t* out = base + used;
    // Room for the largest packet this side may send: the library keeps ordinary packets within
    // what the path has been shown to carry, and needs the room for its larger path MTU probes
    // (with less, no probe is ever written and every packet stays at the 1200-byte minimum).
    const size_t room = max_udp;
    ngtcp2_ssize nwrite = 0;
    ngtcp2_ssize ndatalen = -1;
    StreamState* st = nullptr;
    std::shared_ptr<StreamState> hold;  // keeps `st` alive across the library call
    int accepted = 0;

    Bytes dgram;
    {
      std::lock_guard lk(shared_mu_);
      if (!dgram_out_.empty()) dgram = dgram_out_.front();
    }
    if (!dgram.empty()) {
      ngtcp2_vec v{dgram.data(), dgram.size()};
      nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, out, room, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0,
                                           &v, 1, ts);
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        last_dgram_ts_ = ts;
        std::lock_guard lk(shared_mu_);
        if (!dgram_out_.empty()) {
          dgram_out_bytes_ -= dgram_out_.front().size();
          dgram_out_.pop_front();
        }
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT) continue;
      }
    } else {
      // Streams in rotation: the front stream gets this packet, then goes to the back. Stream
      // data leaves room in the congestion window for datagrams queued in the meantime (at most
      // half the window, so a small window still lets streams through). While datagrams flow,
      // stream data in flight is also bounded, so datagrams do not queue behind it at the peer.
      bool room_for_streams = true;
      if (datagrams_on_) {
        ngtcp2_conn_info info;
        ngtcp2_conn_get_conn_info(conn_, &info);
        room_for_streams = ngtcp2_conn_get_cwnd_left(conn_) >= std::min<uint64_t>(kDatagramReserve, info.cwnd / 2);
        if (room_for_streams && ts < last_dgram_ts_ + kDatagramActiveNs) room_for_streams = info.bytes_in_flight < kStreamInflightWithDatagrams;
      }
      while (room_for_streams && !sendable_.empty()) {
        auto it = streams_.find(sendable_.front());
        if (it == streams_.end() || !it->second->has_unsent() || it->second->blocked || it->second->write_closed) {
          if (it != streams_.end()) it->second->queued = false;
          sendable_.pop_front();
          continue;
        }
        hold = it->second;
        st = hold.get();
        break;
      }
      ngtcp2_vec vec[16];
      size_t nvec = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (st) {
        sid = st->id;
        nvec = st->unsent_iov(vec, 16);
        if (st->fin_requested) {
          uint64_t covered = 0;
          for (size_t i = 0; i < nvec; ++i) covered += vec[i].len;
          if (st->sent + covered == st->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
      }
      nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, out, room, &ndatalen, flags, sid, nvec ? vec : nullptr, nvec, ts);
      if (st && ndatalen >= 0) {
        st->sent += static_cast<uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->written) st->fin_sent = true;
        // Rotate for fairness.
        if (!sendable_.empty() && sendable_.front() == st->id) {
          sendable_.pop_front();
          if (st->has_unsent()) {
            sendable_.push_back(st->id);
          } else {
            st->queued = false;
          }
        }
      }
    }

    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && st) {
        st->blocked = true;
        continue;
      }
      if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) && st) {
        // Local resets never reach the rotation, so the peer shut this stream.
        if (!st->peer_stop) st->peer_stop = 0;
        st->write_closed = true;
        st->writable.notify_all();
        continue;
      }
      send_batch(base, used, segment);
      fail_local(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;

    size_t n = static_cast<size_t>(nwrite);
    if (npkts > 0 && n > segment) {
      // A larger packet cannot join the batch: send the batch, then start a new one with it.
      if (!send_batch(base, used, segment)) {
        // The new packet is dropped; loss recovery sends its frames again.
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return;
      }
      std::memmove(base, out, n);
      used = n;
      segment = n;
      npkts = 1;
    } else {
      if (npkts == 0) segment = n;
      used += n;
      ++npkts;
    }
    const bool full = npkts >= max_pkts;
    if (n < segment || full) {
      // A short packet ends a batch; a full batch ends this pass (pacing times the next one).
      bool ok = send_batch(base, used, segment);
      used = 0;
      npkts = 0;
      if (!ok) {
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return;
      }
      if (full) break;
    }
  }
  send_batch(base, used, segment);
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

// ---- closing ------------------------------------------------------------------------------

std::string close_info_text(const CloseInfo& info) {
  std::string who = info.by_peer ? "closed by peer" : "closed";
  switch (info.kind) {
    case CloseInfo::Kind::Application:
      return fmt::format("{}: {}: {}", who, info.code, info.reason);
    case CloseInfo::Kind::Transport:
      return info.reason.empty() ? fmt::format("{}: transport error {:#x}", who, info.code)
                                 : fmt::format("{}: transport error {:#x}: {}", who, info.code, info.reason);
    case CloseInfo::Kind::IdleTimeout:
      return "timed out";
    case CloseInfo::Kind::Reset:
      return "reset by peer";
    case CloseInfo::Kind::EndpointClosed:
      return "endpoint closed";
    case CloseInfo::Kind::HandshakeFailed:
      return info.reason.empty() ? "handshake failed" : "handshake failed: " + info.reason;
  }
  return "closed";
}

std::string ConnImpl::error_text() const {
  auto info = close_info();
  return info ? close_info_text(*info) : "connection lost";
}

std::optional<CloseInfo> ConnImpl::close_info() const {
  std::lock_guard lk(shared_mu_);
  return close_info_;
}

void ConnImpl::set_close_info(CloseInfo info) {
  std::lock_guard lk(shared_mu_);
  if (!close_info_) close_info_ = std::move(info);
}

void ConnImpl::wake_all() {
  handshake_sig_.notify_all();
  open_sig_.notify_all();
  accept_sig_.notify_all();
  dgram_sig_.notify_all();
  closed_sig_.notify_all();
  window_sig_.notify_all();
  for (auto& [id, st] : streams_) {
    st->readable.notify_all();
    st->writable.notify_all();
  }
  for (auto* m : {&accept_bidi_, &accept_uni_})
    for (auto& [id, st] : *m) {
      st->readable.notify_all();
      st->writable.notify_all();
    }
}

void ConnImpl::send_close_packet() {
  if (!close_packet_.empty()) host_->send_packets(path_, close_packet_.data(), close_packet_.size(), close_packet_.size());
}

void ConnImpl::end(CloseInfo info, bool silently) {
  (void)silently;
  if (state_ == State::Ended) return;
  set_close_info(std::move(info));
  state_ = State::Ended;
  ended_.store(true);
  drop_expiry_wait();
  expiry_wait_.cancel();
  end_timer_.cancel();
  wake_all();
  for (auto& [id, st] : streams_) st->closed = true;
  host_->connection_gone(this);
}

void ConnImpl::enter_draining() {
  const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn_);
  CloseInfo info;
  info.by_peer = true;
  info.code = e->error_code;
  info.reason.assign(reinterpret_cast<const char*>(e->reason), e->reasonlen);
  info.kind = e->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseInfo::Kind::Application : CloseInfo::Kind::Transport;
  set_close_info(std::move(info));
  enter_end_period(State::Draining);
}

void ConnImpl::enter_end_period(State state) {
  state_ = state;
  ended_.store(true);
  drop_expiry_wait();
  expiry_wait_.cancel();
  wake_all();
  end_timer_.expires_after(nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  end_timer_.async_wait([w = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto s = w.lock()) s->end(CloseInfo{}, true);
  });
}

bool ConnImpl::write_close_packet(const ngtcp2_ccerr& ccerr) {
  close_packet_.resize(1500);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, close_packet_.data(), close_packet_.size(), &ccerr, now_ns());
  close_packet_.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return !close_packet_.empty();
}

void ConnImpl::fail_local(int liberr) {
  if (state_ != State::Handshaking && state_ != State::Established) return;
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (liberr == NGTCP2_ERR_CRYPTO && alert) {
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  }
  bool handshaking = state_ == State::Handshaking;
  close_with(ccerr, CloseInfo{handshaking ? CloseInfo::Kind::HandshakeFailed : CloseInfo::Kind::Transport, false,
                              ccerr.error_code, ngtcp2_strerror(liberr)});
}

void ConnImpl::close_with(const ngtcp2_ccerr& ccerr, CloseInfo info) {
  if (!write_close_packet(ccerr)) {
    end(std::move(info), true);
    return;
  }
  set_close_info(std::move(info));
  send_close_packet();
  enter_end_period(State::Closing);
}

void ConnImpl::close(uint64_t code, std::string reason) {
  asio::dispatch(host_->strand(), [self = shared_from_this(), code, reason = std::move(reason)]() mutable {
    if (self->state_ != State::Handshaking && self->state_ != State::Established) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    self->close_with(ccerr, CloseInfo{CloseInfo::Kind::Application, false, code, reason});
  });
}

void ConnImpl::close_as(CloseInfo info) {
  asio::dispatch(host_->strand(), [self = shared_from_this(), info = std::move(info)]() mutable {
    if (info.kind == CloseInfo::Kind::EndpointClosed && (self->state_ == State::Handshaking || self->state_ == State::Established)) {
      // Tell the peer, then end at once: the socket is going away.
      self->set_close_info(info);
      self->close(0, "");
      asio::post(self->host_->strand(), [self, info]() mutable { self->end(std::move(info), true); });
      return;
    }
    self->end(std::move(info), true);
  });
}

void ConnImpl::abandon_handshake(std::string reason) {
  asio::dispatch(host_->strand(), [self = shared_from_this(), reason = std::move(reason)]() mutable {
    if (self->state_ != State::Handshaking && self->state_ != State::Established) return;
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_transport_error(&ccerr, self->params_.server ? NGTCP2_CONNECTION_REFUSED : NGTCP2_NO_ERROR, nullptr, 0);
    self->close_with(ccerr, CloseInfo{CloseInfo::Kind::HandshakeFailed, false, 0, std::move(reason)});
  });
}

// ---- awaitables ---------------------------------------------------------------------------

Task<Status> ConnImpl::handshake() {
  for (;;) {
    if (state_ == State::Established) co_return base::ok();
    if (state_ != State::Handshaking) co_return base::fail(error_text());
    co_await handshake_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return base::fail(cancelled_text());
  }
}

Task<Result<std::shared_ptr<StreamState>>> ConnImpl::open_stream(bool bidi) {
  for (;;) {
    if (state_ != State::Established && state_ != State::Handshaking) co_return base::fail(error_text());
    if (state_ == State::Established) {
      int64_t id = -1;
      int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto st = std::make_shared<StreamState>(host_->strand(), id, true);
        ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
        streams_[id] = st;
        co_return st;
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return base::fail(fmt::format("open stream: {}", ngtcp2_strerror(rv)));
    }
    co_await open_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return base::fail(cancelled_text());
  }
}

Task<Result<std::shared_ptr<StreamState>>> ConnImpl::accept_stream(bool bidi) {
  auto& queue = bidi ? accept_bidi_ : accept_uni_;
  for (;;) {
    if (!queue.empty()) {
      auto st = queue.begin()->second;
      queue.erase(queue.begin());
      st->accepted = true;
      // A stream that already ended kept its credit until now.
      if (st->closed && state_ == State::Established) {
        return_stream_credit(st->id);
        flush();
      }
      co_return st;
    }
    if (state_ != State::Established && state_ != State::Handshaking) co_return base::fail(error_text());
    co_await accept_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return base::fail(cancelled_text());
  }
}

std::optional<std::string> ConnImpl::write_refusal(const StreamState& st) const {
  if (st.peer_stop) return fmt::format("stream stopped by peer: {}", *st.peer_stop);
  if (state_ != State::Established) return error_text();
  if (st.fin_requested) return std::string("stream already finished");
  if (st.write_closed) return std::string("stream closed");
  return std::nullopt;
}

Task<Status> ConnImpl::write(std::shared_ptr<StreamState> st, std::span<const uint8_t> data) {
  while (!data.empty()) {
    if (auto why = write_refusal(*st)) co_return base::fail(std::move(*why));
    const uint64_t window = params_.transport.send_window;
    if (unacked_total_ < window) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(data.size(), window - unacked_total_));
      n = std::min<size_t>(n, 256 * 1024);
      st->chunks.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
      st->written += n;
      unacked_total_ += n;
      data = data.subspan(n);
      queue_sendable(st.get());
      flush();
      // Let queued work on the strand (datagrams, incoming packets) run between pieces; after
      // the last one the caller goes on at once.
      if (!data.empty()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      continue;
    }
    co_await window_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return base::fail(cancelled_text());
  }
  co_return base::ok();
}

Task<Status> ConnImpl::write_owned(std::shared_ptr<StreamState> st, Bytes data) {
  const uint64_t window = params_.transport.send_window;
  if (data.size() > window) co_return co_await write(st, data);
  while (!data.empty()) {
    if (auto why = write_refusal(*st)) co_return base::fail(std::move(*why));
    if (unacked_total_ + data.size() <= window) {
      const size_t n = data.size();
      st->chunks.push_back(std::move(data));
      st->written += n;
      unacked_total_ += n;
      queue_sendable(st.get());
      flush();
      break;
    }
    co_await window_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return base::fail(cancelled_text());
  }
  co_return base::ok();
}

// Waits until the stream holds data or has ended; false once it has ended (cleanly or not).
Task<Result<bool>> ConnImpl::wait_readable(const std::shared_ptr<StreamState>& st) {
  for (;;) {
    if (st->recv_buffered > 0 || st->reader_filled > 0) co_return true;
    if (st->peer_reset) co_return base::fail(fmt::format("stream reset by peer: {}", *st->peer_reset));
    if (st->fin_received) co_return false;
    if (st->read_stopped) co_return base::fail("stream stopped");
    if (state_ != State::Established && state_ != State::Handshaking) co_return base::fail(error_text());
    co_await st->readable.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return base::fail(cancelled_text());
  }
}

// Gives the peer credit again for `n` bytes the application has taken.
void ConnImpl::consumed(StreamState& st, size_t n) {
  if (n == 0 || state_ != State::Established) return;
  if (!st.closed) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

Task<Result<Bytes>> ConnImpl::read_some(std::shared_ptr<StreamState> st, size_t max) {
  auto ready = co_await wait_readable(st);
  if (!ready) co_return base::fail(ready.error());
  if (!*ready) co_return Bytes{};
  Bytes out = st->take(max);
  consumed(*st, out.size());
  co_return out;
}

Task<Result<size_t>> ConnImpl::read_into(std::shared_ptr<StreamState> st, std::span<uint8_t> out) {
  // While this read waits, packets' data lands in `out` directly; the guard takes the buffer
  // back however the wait ends (the frame may also be destroyed while suspended).
  struct Room {
    StreamState& st;
    ~Room() {
      st.reader_room = {};
      st.reader_filled = 0;
    }
  } room{*st};
  if (st->recv_buffered == 0) st->reader_room = out;
  auto ready = co_await wait_readable(st);
  const size_t direct = st->reader_filled;
  st->reader_room = {};
  st->reader_filled = 0;
  // Bytes already placed are delivered even when the stream then failed or the wait was
  // cancelled (a stop drops them).
  const size_t n = direct + st->take_into(out.subspan(direct));
  if (n > 0) {
    consumed(*st, n);
    co_return n;
  }
  if (!ready) co_return base::fail(ready.error());
  co_return size_t{0};
}

Task<Status> ConnImpl::read_exact(std::shared_ptr<StreamState> st, std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await read_into(st, out.subspan(got));
    if (!n) co_return base::fail(n.error());
    if (*n == 0) co_return base::fail(fmt::format("stream finished early after {} of {} bytes", got, out.size()));
    got += *n;
  }
  co_return base::ok();
}

Task<Result<Bytes>> ConnImpl::read_datagram() {
  for (;;) {
    if (!dgram_in_.empty()) {
      Bytes d = std::move(dgram_in_.front());
      dgram_in_.pop_front();
      dgram_in_bytes_ -= d.size();
      co_return d;
    }
    if (state_ != State::Established && state_ != State::Handshaking) co_return base::fail(error_text());
    co_await dgram_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return base::fail(cancelled_text());
  }
}

Task<CloseInfo> ConnImpl::wait_closed() {
  for (;;) {
    if (ended_.load()) {
      if (auto info = close_info()) co_return *info;
      co_return CloseInfo{};
    }
    co_await closed_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return CloseInfo{CloseInfo::Kind::Application, false, 0, cancelled_text()};
  }
}

Task<bool> ConnImpl::wait_all_acknowledged() {
  while (!ended_.load() && unacked_total_ > 0) {
    co_await window_sig_.wait();
    if (bool stop = co_await base::cancelled(); stop) co_return false;
  }
  co_return !ended_.load();
}

// ---- any-thread operations ----------------------------------------------------------------

Status ConnImpl::finish(const std::shared_ptr<StreamState>& st) {
  if (ended_.load()) return base::fail(error_text());
  asio::dispatch(host_->strand(), [self = shared_from_this(), st] {
    if (st->fin_requested || st->write_closed) return;
    st->fin_requested = true;
    self->queue_sendable(st.get());
    self->flush();
  });
  return {};
}

void ConnImpl::reset(const std::shared_ptr<StreamState>& st, uint64_t code) {
  asio::dispatch(host_->strand(), [self = shared_from_this(), st, code] {
    if (st->write_closed || st->closed || self->state_ != State::Established) return;
    st->write_closed = true;
    ngtcp2_conn_shutdown_stream_write(self->conn_, 0, st->id, code);
    st->writable.notify_all();
    self->flush();
  });
}

void ConnImpl::stop(const std::shared_ptr<StreamState>& st, uint64_t code) {
  asio::dispatch(host_->strand(), [self = shared_from_this(), st, code] {
    if (st->read_stopped) return;
    st->read_stopped = true;
    size_t dropped = st->recv_buffered + std::exchange(st->reader_filled, 0);
    st->drop_received();
    if (self->state_ != State::Established) return;
    if (dropped) ngtcp2_conn_extend_max_offset(self->conn_, dropped);
    if (!st->closed && !st->fin_received && !st->peer_reset) ngtcp2_conn_shutdown_stream_read(self->conn_, 0, st->id, code);
    st->readable.notify_all();
    self->flush();
  });
}

void ConnImpl::end_ack_ride() {
  asio::dispatch(host_->strand(), [self = shared_from_this()] {
    if (self->ack_ride_until_ == 0) return;
    self->ack_ride_until_ = 0;
    self->flush();
  });
}

std::expected<void, DatagramError> ConnImpl::send_datagram(std::span<const uint8_t> data) {
  if (ended_.load()) return std::unexpected(DatagramError::ConnectionLost);
  size_t max = max_dgram_.load();
  if (max == 0) return std::unexpected(DatagramError::Unsupported);
  if (data.size() > max) return std::unexpected(DatagramError::TooLarge);
  {
    std::lock_guard lk(shared_mu_);
    dgram_out_.emplace_back(data.begin(), data.end());
    dgram_out_bytes_ += data.size();
    while (dgram_out_bytes_ > params_.transport.datagram_send_buffer && dgram_out_.size() > 1) {
      dgram_out_bytes_ -= dgram_out_.front().size();
      dgram_out_.pop_front();
    }
  }
  schedule_flush();
  return {};
}

void ConnImpl::open_receive_window() {
  asio::dispatch(host_->strand(), [self = shared_from_this()] {
    if (self->window_opened_ || self->state_ != State::Established) return;
    self->window_opened_ = true;
    const auto& t = self->params_.transport;
    ngtcp2_conn_extend_max_offset(self->conn_, t.receive_window - t.initial_server_receive_window);
    self->flush();
  });
}

Result<Bytes> ConnImpl::export_keying_material(std::string_view label, std::span<const uint8_t> ctx, size_t len) const {
  std::lock_guard lk(tls_mu_);
  if (!tls_) return base::fail("no TLS session");
  if (ended_.load()) return base::fail(error_text());
  return tls_->export_keying_material(label, ctx, len);
}

// ---- ngtcp2 callbacks ---------------------------------------------------------------------

StreamState* ConnImpl::find_stream(int64_t id, StreamState* hint) {
  if (hint) return hint;
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

int ConnImpl::on_stream_open(int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  auto st = std::make_shared<StreamState>(host_->strand(), id, false);
  ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
  streams_[id] = st;
  ((id & 0x2) == 0 ? accept_bidi_ : accept_uni_)[id] = st;
  accept_sig_.notify_all();
  return 0;
}

int ConnImpl::on_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len, StreamState* hint) {
  rx_data_ = true;
  rx_stream_data_ = true;
  StreamState* st = find_stream(id, hint);
  if (!st) return 0;
  if (len > 0) {
    if (st->read_stopped) {
      ngtcp2_conn_extend_max_offset(conn_, len);
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    } else {
      st->push_received(data, len);
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin_received = true;
  st->readable.notify_all();
  return 0;
}

int ConnImpl::on_stream_close(int64_t id, std::optional<uint64_t> app_code, StreamState* hint) {
  StreamState* st = find_stream(id, hint);
  if (st) {
    st->closed = true;
    // Closed before our side finished: the peer stopped it.
    if (!st->write_closed && !st->fin_sent && !st->peer_stop && (st->local || st->bidi())) st->peer_stop = app_code.value_or(0);
    st->write_closed = true;
    // Whatever was never acknowledged leaves the send window.
    uint64_t unacked = st->written - st->acked;
    unacked_total_ -= std::min(unacked_total_, unacked);
    st->drop_chunks();
    st->acked = st->written;
    st->readable.notify_all();
    st->writable.notify_all();
    window_sig_.notify_all();
  }
  // A peer's stream gives its credit back only once the application has accepted it, so
  // streams that are never accepted cannot pile up in the accept queue.
  if (!ngtcp2_conn_is_local_stream(conn_, id) && (!st || st->accepted)) return_stream_credit(id);
  streams_.erase(id);
  return 0;
}

void ConnImpl::return_stream_credit(int64_t id) {
  if ((id & 0x2) == 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn_, 1);
  }
}

int ConnImpl::on_stream_reset(int64_t id, uint64_t code, StreamState* hint) {
  if (StreamState* st = find_stream(id, hint)) {
    st->peer_reset = code;
    st->readable.notify_all();
  }
  return 0;
}

int ConnImpl::on_stream_stop_sending(int64_t id, uint64_t code, StreamState* hint) {
  if (StreamState* st = find_stream(id, hint)) {
    st->peer_stop = code;
    st->writable.notify_all();
    window_sig_.notify_all();
  }
  return 0;
}

int ConnImpl::on_acked(int64_t id, uint64_t len, StreamState* hint) {
  if (StreamState* st = find_stream(id, hint)) {
    st->on_acked(len);
    unacked_total_ -= std::min(unacked_total_, len);
    window_sig_.notify_all();
  }
  return 0;
}

int ConnImpl::on_extend_stream(int64_t id, StreamState* hint) {
  if (StreamState* st = find_stream(id, hint)) {
    st->blocked = false;
    if (st->has_unsent()) queue_sendable(st);
  }
  return 0;
}

int ConnImpl::on_extend_streams(bool) {
  open_sig_.notify_all();
  return 0;
}

int ConnImpl::on_handshake_completed() {
  if (!params_.server && !tls_->negotiated(params_.alpn)) {
    // The server answered without our application protocol.
    ngtcp2_conn_set_tls_alert(conn_, 120);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  state_ = State::Established;
  if (params_.transport.datagram_send_buffer > 0) {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (rp && rp->max_datagram_frame_size > 0) {
      size_t frame_room = static_cast<size_t>(rp->max_datagram_frame_size) - 4;
      size_t path_room = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_) - 64;
      max_dgram_.store(std::min(frame_room, path_room));
      datagrams_on_ = true;
    }
  }
  handshake_sig_.notify_all();
  open_sig_.notify_all();
  return 0;
}

int ConnImpl::on_datagram(const uint8_t* data, size_t len) {
  rx_data_ = true;
  const size_t cap = params_.transport.datagram_receive_buffer;
  dgram_in_.emplace_back(data, data + len);
  dgram_in_bytes_ += len;
  while (dgram_in_bytes_ > cap && !dgram_in_.empty()) {
    dgram_in_bytes_ -= dgram_in_.front().size();
    dgram_in_.pop_front();
  }
  dgram_sig_.notify_all();
  return 0;
}

int ConnImpl::on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  cid->datalen = cidlen;
  random_bytes(cid->data, cidlen);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  cids_.push_back(*cid);
  host_->add_cid(*cid, shared_from_this());
  return 0;
}

int ConnImpl::on_remove_cid(const ngtcp2_cid* cid) {
  host_->remove_cid(*cid);
  std::erase_if(cids_, [&](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

}  // namespace danvelo::net::quic
