#include "control/pointer_route.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace danvelo::control {

PointerWake::PointerWake() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

PointerWake::~PointerWake() {
  if (fd_ >= 0) ::close(fd_);
}

void PointerWake::signal_fd() noexcept {
  if (fd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(fd_, &one, sizeof one);
  (void)n;
}

void PointerWake::drain_fd() noexcept {
  if (fd_ < 0) return;
  uint64_t count;
  ssize_t n = ::read(fd_, &count, sizeof count);
  (void)n;
}

bool PointerWake::take() noexcept { return pending_.exchange(false, std::memory_order_seq_cst); }

base::Task<bool> PointerWake::wait_or(base::Task<void> other) {
  using namespace asio::experimental::awaitable_operators;
  waiting_.store(true, std::memory_order_seq_cst);
  struct Clear {
    PointerWake* w;
    ~Clear() { w->waiting_.store(false, std::memory_order_seq_cst); }
  } clear{this};
  // A count left by a notification that was already taken would wake the wait below at once.
  drain_fd();
  if (take()) co_return true;
  if (fd_ < 0) {
    co_await std::move(other);
    co_return take();
  }
  auto ex = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(ex, fd_);
  struct Release {
    asio::posix::stream_descriptor& sd;
    ~Release() { sd.release(); }
  } release{sd};
  // Every count written after the drain above belongs to a notification not yet taken.
  auto r = co_await (sd.async_wait(asio::posix::descriptor_base::wait_read, base::as_tuple_task) || std::move(other));
  drain_fd();
  (void)r;
  co_return take();
}

PointerRoute::PointerRoute(std::shared_ptr<PointerRouteParts> parts) : holder_(std::make_shared<Holder>()) {
  holder_->parts = std::move(parts);
}

PointerRoute::Holder::~Holder() {
  if (!parts) return;
  parts->stopped.store(true, std::memory_order_release);
  parts->wake.notify();
}

void PointerRoute::reset() const {
  auto& p = parts();
  p.accumulator.dx.store(0);
  p.accumulator.dy.store(0);
  p.epoch.store(0);
}

DatagramResult<> accumulate_pointer_motion(const PointerRoute& route, uint64_t epoch, int32_t dx, int32_t dy) {
  if (!route) return std::unexpected(DatagramError::protocol("ERR_TRANSPORT_POINTER_LEASE_EXPIRED"));
  auto& p = route.parts();
  if (epoch == 0 || epoch != p.epoch.load(std::memory_order_acquire))
    return std::unexpected(DatagramError::protocol("ERR_TRANSPORT_POINTER_LEASE_EXPIRED"));
  if (dx == 0 && dy == 0) return {};
  if (dx < -kMaxReportDelta || dx > kMaxReportDelta || dy < -kMaxReportDelta || dy > kMaxReportDelta)
    return std::unexpected(DatagramError::protocol("单次鼠标位移超出允许范围"));
  auto& a = p.accumulator;
  a.dx.fetch_add(dx, std::memory_order_relaxed);
  a.dy.fetch_add(dy, std::memory_order_relaxed);
  a.captured.fetch_add(1, std::memory_order_relaxed);
  uint64_t mag = static_cast<uint64_t>(std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy));
  uint64_t cur = a.captured_delta_abs_max.load(std::memory_order_relaxed);
  while (mag > cur && !a.captured_delta_abs_max.compare_exchange_weak(cur, mag, std::memory_order_relaxed)) {
  }
  p.wake.notify();
  return {};
}

}  // namespace danvelo::control
