#include "sharing/sharing_watchdog.h"

#include <shared_mutex>
#include <type_traits>
#include <variant>

#include "control/control_session.h"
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

namespace {

// What wakes the routed session's return-edge notice: none without a route or a control channel.
std::shared_ptr<base::Notify> notice_changes(SharingService& s) {
  std::shared_lock lock(s.pointer_route.mutex);
  if (s.pointer_route.poisoned.load() || !s.pointer_route.value || !s.pointer_route.value->control) return nullptr;
  return s.pointer_route.value->control->shared->boundary_pending.changed();
}

}  // namespace

base::Task<void> sharing_watchdog(std::weak_ptr<SharingService> service) {
  using namespace asio::experimental::awaitable_operators;
  const auto never = std::make_shared<base::Notify>();
  std::shared_ptr<base::Notify> wake, sessions, capture;
  base::StopFlag stopping;
  if (auto s = service.lock()) {
    wake = s->watchdog_wake;
    sessions = s->ports.sessions_changed ? s->ports.sessions_changed : never;
    capture = s->ports.capture_changed ? s->ports.capture_changed : never;
    stopping = s->stopping;
  } else {
    co_return;
  }
  for (;;) {
    // Every wake is subscribed before the round looks, so a change during the round wakes the
    // next. A binding replaced after its notice is picked wakes `wake` (the target is armed).
    auto woken = wake->subscribe();
    auto session_change = sessions->subscribe();
    auto capture_change = capture->subscribe();
    std::shared_ptr<base::Notify> notices;
    bool watching = false;
    {
      auto s = service.lock();
      if (!s) co_return;
      notices = notice_changes(*s);
      if (!notices) notices = never;
    }
    auto notice_change = notices->subscribe();
    {
      auto s = service.lock();
      if (!s || !sharing_watchdog_tick(s)) co_return;
      watching = copy_route(*s).has_value() || s->transition_pending.load();
    }
    if (!watching) {
      // No route: nothing to look at until one is armed.
      auto woke = co_await (woken.wait() || stopping.wait());
      if (woke.index() != 0 || !std::get<0>(woke)) co_return;
      continue;
    }
    auto woke = co_await (woken.wait() || session_change.wait() || capture_change.wait() || notice_change.wait() || stopping.wait());
    if (woke.index() == 4) co_return;
    const bool delivered = std::visit([](auto v) {
      if constexpr (std::is_same_v<decltype(v), bool>) return v;
      else return false;
    }, woke);
    if (!delivered) co_return;  // the runtime is going
  }
}

}  // namespace danvelo::sharing
