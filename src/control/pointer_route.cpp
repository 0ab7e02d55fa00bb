#include "control/pointer_route.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>

namespace danvelo::control {
namespace {

constexpr int kFieldBits = 24;  // dx at bit 0, dy at bit 24, the report count at bit 48
constexpr int64_t kSpillMotion = int64_t{1} << (kFieldBits - 2);
constexpr uint64_t kSpillReports = uint64_t{1} << 15;

int64_t sign_extend_field(uint64_t v) {
  v &= (uint64_t{1} << kFieldBits) - 1;
  return static_cast<int64_t>(v ^ (uint64_t{1} << (kFieldBits - 1))) - (int64_t{1} << (kFieldBits - 1));
}

uint64_t encode(int32_t dx, int32_t dy) {
  return static_cast<uint64_t>(int64_t{dx}) + (static_cast<uint64_t>(int64_t{dy}) << kFieldBits) +
         (uint64_t{1} << (2 * kFieldBits));
}

// Exact while |dx| and |dy| stay below 2^23 and the count below 2^16.
PointerMotionAccumulator::Motion decode(uint64_t word) {
  PointerMotionAccumulator::Motion m;
  m.dx = sign_extend_field(word);
  uint64_t rest = (word - static_cast<uint64_t>(m.dx)) >> kFieldBits;
  m.dy = sign_extend_field(rest);
  m.reports = ((rest - static_cast<uint64_t>(m.dy)) >> kFieldBits) & 0xFFFF;
  return m;
}

}  // namespace

void PointerMotionAccumulator::add(int32_t dx, int32_t dy) noexcept {
  const uint64_t delta = encode(dx, dy);
  Motion now = decode(packed.fetch_add(delta, std::memory_order_relaxed) + delta);
  if (now.dx >= kSpillMotion || now.dx <= -kSpillMotion || now.dy >= kSpillMotion || now.dy <= -kSpillMotion ||
      now.reports >= kSpillReports)
    spill();
}

void PointerMotionAccumulator::spill() noexcept {
  Motion m = decode(packed.exchange(0, std::memory_order_relaxed));
  spilled_dx.fetch_add(m.dx, std::memory_order_relaxed);
  spilled_dy.fetch_add(m.dy, std::memory_order_relaxed);
  spilled_reports.fetch_add(m.reports, std::memory_order_relaxed);
}

PointerMotionAccumulator::Motion PointerMotionAccumulator::drain() noexcept {
  Motion m = decode(packed.exchange(0, std::memory_order_acq_rel));
  m.dx += spilled_dx.exchange(0, std::memory_order_relaxed);
  m.dy += spilled_dy.exchange(0, std::memory_order_relaxed);
  m.reports += spilled_reports.exchange(0, std::memory_order_relaxed);
  if (m.reports) captured.fetch_add(m.reports, std::memory_order_relaxed);
  return m;
}

PointerMotionAccumulator::Motion PointerMotionAccumulator::peek() const noexcept {
  Motion m = decode(packed.load(std::memory_order_acquire));
  m.dx += spilled_dx.load(std::memory_order_relaxed);
  m.dy += spilled_dy.load(std::memory_order_relaxed);
  m.reports += spilled_reports.load(std::memory_order_relaxed);
  return m;
}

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
  (void)p.accumulator.drain();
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
  a.add(dx, dy);
  uint64_t mag = static_cast<uint64_t>(std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy));
  uint64_t cur = a.captured_delta_abs_max.load(std::memory_order_relaxed);
  while (mag > cur && !a.captured_delta_abs_max.compare_exchange_weak(cur, mag, std::memory_order_relaxed)) {
  }
  p.wake.notify();
  return {};
}

}  // namespace danvelo::control
