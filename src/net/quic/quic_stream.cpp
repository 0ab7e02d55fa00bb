#include "net/quic/quic_stream.h"

#include <algorithm>
#include <cstring>

#include "net/quic/quic_connection.h"

namespace danvelo::net::quic {

size_t StreamState::unsent_iov(ngtcp2_vec* v, size_t max) {
  while (unsent_chunk < chunks.size() && unsent_chunk_base + chunks[unsent_chunk].size() <= sent)
    unsent_chunk_base += chunks[unsent_chunk++].size();
  size_t n = 0;
  uint64_t offset = unsent_chunk_base;
  for (size_t i = unsent_chunk; i < chunks.size() && n < max; ++i) {
    const Bytes& c = chunks[i];
    const size_t skip = sent > offset ? static_cast<size_t>(sent - offset) : 0;
    v[n].base = const_cast<uint8_t*>(c.data()) + skip;
    v[n].len = c.size() - skip;
    ++n;
    offset += c.size();
  }
  return n;
}

void StreamState::on_acked(uint64_t bytes) {
  acked += bytes;
  while (!chunks.empty() && chunks_base + chunks.front().size() <= acked) {
    chunks_base += chunks.front().size();
    if (spare_chunks.size() < kSpareChunks) spare_chunks.push_back(std::move(chunks.front()));
    chunks.pop_front();
    if (unsent_chunk > 0) {
      --unsent_chunk;
    } else {
      unsent_chunk_base = chunks_base;
    }
  }
}

void StreamState::drop_chunks() {
  chunks.clear();
  spare_chunks.clear();
  unsent_chunk = 0;
  unsent_chunk_base = chunks_base;
}

Bytes StreamState::take_spare() {
  if (spare_chunks.empty()) return {};
  Bytes out = std::move(spare_chunks.back());
  spare_chunks.pop_back();
  return out;
}

void StreamState::push_received(const uint8_t* data, size_t len) {
  if (recv_buffered == 0 && reader_filled < reader_room.size()) {
    const size_t n = std::min(len, reader_room.size() - reader_filled);
    std::memcpy(reader_room.data() + reader_filled, data, n);
    reader_filled += n;
    data += n;
    len -= n;
    if (len == 0) return;
  }
  if (recv_chunks.empty() || recv_chunks.back().capacity() - recv_chunks.back().size() < len) {
    recv_chunks.emplace_back();
    recv_chunks.back().reserve(std::max(kRecvBlockBytes, len));
  }
  Bytes& back = recv_chunks.back();
  back.insert(back.end(), data, data + len);
  recv_buffered += len;
}

size_t StreamState::take_into(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size() && !recv_chunks.empty()) {
    Bytes& front = recv_chunks.front();
    const size_t n = std::min(front.size() - recv_front_offset, out.size() - done);
    std::memcpy(out.data() + done, front.data() + recv_front_offset, n);
    recv_front_offset += n;
    done += n;
    if (recv_front_offset == front.size()) {
      recv_chunks.pop_front();
      recv_front_offset = 0;
    }
  }
  recv_buffered -= done;
  return done;
}

Bytes StreamState::take(size_t max) {
  Bytes out;
  out.reserve(std::min(max, recv_buffered));
  while (out.size() < max && !recv_chunks.empty()) {
    Bytes& front = recv_chunks.front();
    const size_t n = std::min(front.size() - recv_front_offset, max - out.size());
    const auto from = front.begin() + static_cast<ptrdiff_t>(recv_front_offset);
    out.insert(out.end(), from, from + static_cast<ptrdiff_t>(n));
    recv_front_offset += n;
    if (recv_front_offset == front.size()) {
      recv_chunks.pop_front();
      recv_front_offset = 0;
    }
  }
  recv_buffered -= out.size();
  return out;
}

void StreamState::drop_received() {
  recv_chunks.clear();
  recv_buffered = 0;
  recv_front_offset = 0;
}

namespace {

Task<Bytes> take_spare(std::shared_ptr<StreamState> st) { co_return st->take_spare(); }

class SendStreamImpl final : public SendStream {
 public:
  SendStreamImpl(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), st_(std::move(s)) {}
  ~SendStreamImpl() override {
    if (!finished_) (void)conn_->finish(st_);
  }
  int64_t id() const override { return st_->id; }
  Task<Status> write_all(std::span<const uint8_t> data) override {
    co_return co_await run_on_strand(conn_->strand(), conn_->write(st_, data));
  }
  Task<Status> write_owned(Bytes data) override {
    co_return co_await run_on_strand(conn_->strand(), conn_->write_owned(st_, std::move(data)));
  }
  Task<Bytes> spare_buffer() override { co_return co_await run_on_strand(conn_->strand(), take_spare(st_)); }
  Status finish() override {
    finished_ = true;
    return conn_->finish(st_);
  }
  void reset(uint64_t code) override {
    finished_ = true;
    conn_->reset(st_, code);
  }

 private:
  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
  bool finished_ = false;
};

class RecvStreamImpl final : public RecvStream {
 public:
  RecvStreamImpl(std::shared_ptr<ConnImpl> c, std::shared_ptr<StreamState> s) : conn_(std::move(c)), st_(std::move(s)) {}
  ~RecvStreamImpl() override { conn_->stop(st_, 0); }
  int64_t id() const override { return st_->id; }
  Task<Result<Bytes>> read_some(size_t max) override {
    co_return co_await run_on_strand(conn_->strand(), conn_->read_some(st_, max));
  }
  Task<Result<size_t>> read_into(std::span<uint8_t> out) override {
    co_return co_await run_on_strand(conn_->strand(), conn_->read_into(st_, out));
  }
  Task<Status> read_exact(std::span<uint8_t> out) override {
    co_return co_await run_on_strand(conn_->strand(), conn_->read_exact(st_, out));
  }
  void stop(uint64_t code) override { conn_->stop(st_, code); }
  void nothing_to_answer() override { conn_->end_ack_ride(); }

 private:
  std::shared_ptr<ConnImpl> conn_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

std::unique_ptr<SendStream> make_send_stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st) {
  return std::make_unique<SendStreamImpl>(std::move(conn), std::move(st));
}

std::unique_ptr<RecvStream> make_recv_stream(std::shared_ptr<ConnImpl> conn, std::shared_ptr<StreamState> st) {
  return std::make_unique<RecvStreamImpl>(std::move(conn), std::move(st));
}

}  // namespace danvelo::net::quic
