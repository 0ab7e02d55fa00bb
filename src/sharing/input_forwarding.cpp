#include "sharing/input_forwarding.h"

#include <limits>

#include "base/async_timer.h"
#include "control/control_session.h"
#include "control/pointer_route.h"
#include "sharing/sharing_return.h"

namespace danvelo::sharing {

base::Status forward_pointer_motion(const SharingServiceHandle& service, int32_t dx, int32_t dy) {
  SharingService& s = *service;
  if ((dx == 0 && dy == 0) || !s.remote_active.load()) return {};
  bool check_boundary = false;
  base::Status added;
  std::string session_id;
  {
    std::shared_lock lock(s.pointer_route.mutex);
    if (s.pointer_route.poisoned.load()) return base::fail("ERR_SHARING_POINTER_ROUTE_LOCKED");
    const auto& binding = s.pointer_route.value;
    if (!binding) return {};
    // The notice flag is an atomic: only a pending notice costs a lookup.
    if (!binding->control || binding->control->shared->boundary_pending.load()) {
      check_boundary = true;
      session_id = binding->session_id;
    } else {
      added = s.ports.accumulate_pointer_motion(*binding->pointer_route, binding->epoch, dx, dy);
    }
  }
  if (check_boundary) {
    if (peer_reached_return_edge(s, session_id)) {
      return_to_local(service);
      return {};
    }
    std::shared_lock lock(s.pointer_route.mutex);
    const auto& binding = s.pointer_route.value;
    if (!binding || s.pointer_route.poisoned.load()) return {};
    added = s.ports.accumulate_pointer_motion(*binding->pointer_route, binding->epoch, dx, dy);
  }
  if (added) {
    s.pointer_events_sent.fetch_add(1);
  } else if (s.remote_active.load()) {
    fail_sharing(service, added.error());
  }
  return {};
}

namespace {

base::Status queue_forwarded(const SharingServiceHandle& service, ForwarderMessage message) {
  SharingService& s = *service;
  if (!s.forwarder_tx->try_send(std::move(message))) {
    std::string error = s.forwarder_tx->is_closed() ? "ERR_SHARING_FORWARDER_STOPPED" : "ERR_SHARING_QUEUE_FULL";
    fail_sharing(service, error);
    return base::fail(error);
  }
  return {};
}

}  // namespace

base::Status forward_input_event(const SharingServiceHandle& service, input::InputPayload payload) {
  if (auto* move = std::get_if<input::PointerMove>(&payload)) return forward_pointer_motion(service, move->dx, move->dy);
  SharingService& s = *service;
  if (!s.remote_active.load()) return {};
  auto route = copy_route(s);
  if (!route) return base::fail("ERR_SHARING_NO_TARGET");
  const int64_t us = s.clock->unix_micros();
  return queue_forwarded(service, ForwardedInput{std::move(*route), std::move(payload), us < 0 ? 0 : static_cast<uint64_t>(us)});
}

base::Status forward_lock_state(const SharingServiceHandle& service, input::LockState locks) {
  SharingService& s = *service;
  if (!s.remote_active.load()) return {};
  auto route = copy_route(s);
  if (!route) return base::fail("ERR_SHARING_NO_TARGET");
  return queue_forwarded(service, ForwardedLocks{std::move(*route), locks});
}

bool route_is_current(SharingService& s, const SharingRoute& route) {
  auto g = s.route.lock();
  if (!g || !**g) return false;
  return (**g)->epoch == route.epoch && (**g)->session_id == route.session_id;
}

base::Task<bool> InputForwarder::send(SharingRoute route, std::optional<input::InputPayload> payload,
                                      std::optional<input::LockState> locks, uint64_t timestamp, bool periodic) {
  auto s = service_.lock();
  if (!s) co_return false;
  if (!s->remote_active.load() || !route_is_current(*s, route)) co_return true;
  if (!current_route_ || current_route_->epoch != route.epoch || current_route_->generation != route.generation) {
    stream_state_ = {};
    known_locks_.reset();
    current_route_ = route;
  }
  if (!payload) payload = input::state_sync_from_stream_state(stream_state_, locks);
  sequence_ = sequence_ == std::numeric_limits<uint64_t>::max() ? sequence_ : sequence_ + 1;
  input::InputEvent event{sequence_, timestamp, std::move(*payload)};
  input::InputStreamState next = stream_state_;
  if (auto applied = input::apply_input_event(next, event); !applied) {
    fail_sharing(s, applied.error().text());
    co_return true;
  }
  std::optional<input::LockState> sent_locks;
  if (auto* sync = std::get_if<input::StateSync>(&event.payload)) sent_locks = sync->locks;
  auto sent = co_await s->ports.send_leased_input(route.session_id, route.epoch, event, periodic);
  if (!sent) {
    if (route_is_current(*s, route) && s->remote_active.load()) fail_sharing(s, sent.error());
    co_return true;
  }
  stream_state_ = std::move(next);
  if (sent_locks) known_locks_ = sent_locks;
  s->reliable_events_sent.fetch_add(1);
  co_return true;
}

base::Task<bool> InputForwarder::handle(ForwarderMessage message) {
  const auto now_micros = [this]() -> uint64_t {
    auto s = service_.lock();
    int64_t us = s ? s->clock->unix_micros() : 0;
    return us < 0 ? 0 : static_cast<uint64_t>(us);
  };
  if (auto* in = std::get_if<ForwardedInput>(&message))
    co_return co_await send(std::move(in->route), std::move(in->payload), std::nullopt, in->timestamp_micros);
  auto& locks = std::get<ForwardedLocks>(message);
  co_return co_await send(std::move(locks.route), std::nullopt, locks.locks, now_micros());
}

base::Task<bool> InputForwarder::tick() {
  auto s = service_.lock();
  if (!s) co_return false;
  if (!current_route_) co_return true;
  const int64_t us = s->clock->unix_micros();
  auto payload = input::state_sync_from_stream_state(stream_state_, known_locks_);
  auto route = *current_route_;
  s.reset();
  co_return co_await send(std::move(route), std::move(payload), std::nullopt, us < 0 ? 0 : static_cast<uint64_t>(us), true);
}

base::Task<void> input_forwarding_loop(std::weak_ptr<SharingService> service, std::shared_ptr<base::Channel<ForwarderMessage>> rx) {
  auto forwarder = std::make_shared<InputForwarder>(service);
  auto lock = std::make_shared<base::AsyncMutex>();
  base::StopFlag ended;  // the ticker ends with the loop, at once
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<base::Notify> route_armed;
  if (auto s = service.lock()) route_armed = s->watchdog_wake;
  else co_return;
  // The state-sync ticker shares the forwarder; the lock keeps one event at a time. It ticks only
  // while a route is set, and sleeps until one is armed otherwise. Its syncs ride with the
  // session's next write (the next heartbeat at the latest) instead of a packet of their own.
  asio::co_spawn(
      ex,
      [](std::shared_ptr<InputForwarder> f, std::shared_ptr<base::AsyncMutex> m, base::StopFlag done,
         std::weak_ptr<SharingService> weak, std::shared_ptr<base::Notify> armed) -> base::Task<void> {
        using namespace asio::experimental::awaitable_operators;
        for (;;) {
          const bool routed = co_await base::wait_until_ready(*armed, done, [&weak]() -> std::optional<bool> {
            auto s = weak.lock();
            if (!s) return std::nullopt;
            return copy_route(*s).has_value();
          });
          if (!routed) co_return;
          base::PeriodicTimer timer(co_await asio::this_coro::executor, kStateSyncPeriod, base::MissedTicks::Skip);
          (void)co_await timer.tick();  // the first tick is immediate; the first sync waits a period
          for (;;) {
            auto ticked = co_await (timer.tick() || done.wait());
            if (ticked.index() != 0 || !std::get<0>(ticked) || done.load()) co_return;
            if (weak.expired()) co_return;
            {
              auto g = co_await m->lock();
              if (!g || !co_await f->tick()) co_return;
            }
            auto s = weak.lock();
            if (!s) co_return;
            if (!copy_route(*s)) break;
          }
        }
      }(forwarder, lock, ended, service, route_armed),
      asio::detached);
  for (;;) {
    auto message = co_await rx->receive();
    if (!message) break;
    auto g = co_await lock->lock();
    if (!g || !co_await forwarder->handle(std::move(*message))) break;
  }
  ended.request();
}

}  // namespace danvelo::sharing
