#pragma once
// An in-memory one-way byte pipe with the QUIC layer's stream interface, and a connection that
// only records its close. Writes can be stalled (they wait until resumed) or broken.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async_sync.h"
#include "net/quic/quic.h"

namespace danvelo::control::testing {

struct Pipe {
  std::mutex mu;
  std::deque<uint8_t> data;
  bool finished = false;
  bool broken = false;
  bool stalled = false;
  size_t writes = 0;  // write_all calls that went through
  size_t unanswered = 0;  // the reader's nothing_to_answer calls
  base::Notify changed;

  void set_stalled(bool s) {
    {
      std::lock_guard lk(mu);
      stalled = s;
    }
    changed.notify_all();
  }
  void break_pipe() {
    {
      std::lock_guard lk(mu);
      broken = true;
    }
    changed.notify_all();
  }
  void finish() {
    {
      std::lock_guard lk(mu);
      finished = true;
    }
    changed.notify_all();
  }
  void push(const std::vector<uint8_t>& bytes) {
    {
      std::lock_guard lk(mu);
      data.insert(data.end(), bytes.begin(), bytes.end());
    }
    changed.notify_all();
  }
  size_t size() {
    std::lock_guard lk(mu);
    return data.size();
  }
};

class PipeSend final : public net::quic::SendStream {
 public:
  explicit PipeSend(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  ~PipeSend() override { p_->finish(); }
  int64_t id() const override { return 0; }
  base::Task<base::Status> write_all(std::span<const uint8_t> data) override {
    for (;;) {
      auto waiter = p_->changed.subscribe();
      {
        std::lock_guard lk(p_->mu);
        if (p_->broken) co_return base::fail("stream reset by peer");
        if (!p_->stalled) {
          p_->data.insert(p_->data.end(), data.begin(), data.end());
          ++p_->writes;
          break;
        }
      }
      if (!co_await waiter.wait()) co_return base::fail("cancelled");
    }
    p_->changed.notify_all();
    co_return base::Status{};
  }
  base::Status finish() override {
    p_->finish();
    return {};
  }
  void reset(uint64_t) override { p_->break_pipe(); }

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeRecv final : public net::quic::RecvStream {
 public:
  explicit PipeRecv(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  int64_t id() const override { return 0; }
  base::Task<base::Result<std::vector<uint8_t>>> read_some(size_t max) override {
    for (;;) {
      auto waiter = p_->changed.subscribe();
      {
        std::lock_guard lk(p_->mu);
        if (p_->broken) co_return base::fail("connection lost");
        if (!p_->data.empty()) {
          size_t n = std::min(max, p_->data.size());
          std::vector<uint8_t> out(p_->data.begin(), p_->data.begin() + static_cast<std::ptrdiff_t>(n));
          p_->data.erase(p_->data.begin(), p_->data.begin() + static_cast<std::ptrdiff_t>(n));
          co_return out;
        }
        if (p_->finished) co_return std::vector<uint8_t>{};
      }
      if (!co_await waiter.wait()) co_return base::fail("cancelled");
    }
  }
  base::Task<base::Status> read_exact(std::span<uint8_t> out) override {
    for (;;) {
      auto waiter = p_->changed.subscribe();
      {
        std::lock_guard lk(p_->mu);
        if (p_->broken) co_return base::fail("connection lost");
        if (p_->data.size() >= out.size()) {
          std::copy_n(p_->data.begin(), out.size(), out.begin());
          p_->data.erase(p_->data.begin(), p_->data.begin() + static_cast<std::ptrdiff_t>(out.size()));
          co_return base::Status{};
        }
        if (p_->finished) co_return base::fail("stream finished");
      }
      if (!co_await waiter.wait()) co_return base::fail("cancelled");
    }
  }
  void stop(uint64_t) override {}
  void nothing_to_answer() override {
    std::lock_guard lk(p_->mu);
    ++p_->unanswered;
  }

 private:
  std::shared_ptr<Pipe> p_;
};

// Records close(); every other operation fails.
class RecordingConnection final : public net::quic::Connection {
 public:
  struct Close {
    uint64_t code;
    std::string reason;
    bool operator==(const Close&) const = default;
  };
  base::Task<base::Result<net::quic::BiStream>> open_bi() override { co_return base::fail("unsupported"); }
  base::Task<base::Result<std::unique_ptr<net::quic::SendStream>>> open_uni() override { co_return base::fail("unsupported"); }
  base::Task<base::Result<net::quic::BiStream>> accept_bi() override { co_return base::fail("unsupported"); }
  base::Task<base::Result<std::unique_ptr<net::quic::RecvStream>>> accept_uni() override { co_return base::fail("unsupported"); }
  std::expected<void, net::quic::DatagramError> send_datagram(std::span<const uint8_t>) override {
    return std::unexpected(net::quic::DatagramError::Unsupported);
  }
  base::Task<base::Result<std::vector<uint8_t>>> read_datagram() override { co_return base::fail("unsupported"); }
  size_t max_datagram_size() const override { return 0; }
  void close(uint64_t code, std::string_view reason) override {
    std::lock_guard lk(mu_);
    closes_.push_back({code, std::string(reason)});
  }
  base::Task<net::quic::CloseInfo> closed() override { co_return net::quic::CloseInfo{}; }
  std::optional<net::quic::CloseInfo> close_info() const override { return std::nullopt; }
  base::Result<std::vector<uint8_t>> export_keying_material(std::string_view, std::span<const uint8_t>, size_t) const override {
    return base::fail("unsupported");
  }
  std::chrono::nanoseconds rtt() const override { return {}; }
  uint64_t stable_id() const override { return 1; }
  std::string remote_address() const override { return "127.0.0.1:1"; }
  std::vector<Close> closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }

 private:
  std::mutex mu_;
  std::vector<Close> closes_;
};

}  // namespace danvelo::control::testing
