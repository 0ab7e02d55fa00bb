#include "sharing/sharing_watchdog.h"

#include "base/async_timer.h"
#include "sharing/sharing_return.h"

namespace danvelo::sharing {

bool sharing_watchdog_tick(const SharingServiceHandle& service) {
  SharingService& s = *service;
  if (s.stopping.load()) return false;
  if (s.transition_pending.load()) return true;
  auto route = copy_route(s);
  if (!route) return true;
  if (peer_reached_return_edge(s, route->session_id)) {
    return_to_local(service);
    return true;
  }
  // Capture and the session are read before the flag: a failure that ended remote control and
  // then turned capture off is never reported again as a lost capture.
  const bool capture_on = s.ports.capture_remote_control_active();
  const bool session_live = capture_on && s.ports.find_session_snapshot(route->session_id).has_value();
  if ((!capture_on || !session_live) && s.remote_active.load()) fail_sharing(service, "ERR_CAPTURE_OR_REMOTE_DISCONNECTED");
  return true;
}

base::Task<void> sharing_watchdog(std::weak_ptr<SharingService> service) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<base::Notify> wake;
  base::StopFlag stopping;
  if (auto s = service.lock()) {
    wake = s->watchdog_wake;
    stopping = s->stopping;
  } else {
    co_return;
  }
  auto watching = [](SharingService& s) { return copy_route(s).has_value() || s.transition_pending.load(); };
  for (;;) {
    const bool routed = co_await base::wait_until_ready(*wake, stopping, [&]() -> std::optional<bool> {
      auto s = service.lock();
      if (!s) return std::nullopt;
      return watching(*s);
    });
    if (!routed) co_return;
    // A route: ticks every period until it is gone.
    base::PeriodicTimer timer(co_await asio::this_coro::executor, kWatchdogPeriod, base::MissedTicks::Skip);
    for (;;) {
      auto ticked = co_await (timer.tick() || stopping.wait());
      if (ticked.index() != 0 || !std::get<0>(ticked)) co_return;
      auto s = service.lock();
      if (!s || !sharing_watchdog_tick(s)) co_return;
      if (!watching(*s)) break;
    }
  }
}

}  // namespace danvelo::sharing
