#include "sharing/topology.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/async_sync.h"
#include "base/async_timer.h"
#include "crypto/blake3.h"
#include "diagnostics/log.h"
#include "platform/desktop.h"
#include "platform/display_changes.h"
#include "sharing/sharing_service.h"

namespace danvelo::sharing {
namespace json = base::json;

json::Value monitor_descriptor_json(const MonitorDescriptor& m) {
  json::Value out = json::Value::object();
  out["id"] = m.id;
  out["name"] = m.name ? json::Value(*m.name) : json::Value(nullptr);
  out["x"] = m.x;
  out["y"] = m.y;
  out["width"] = m.width;
  out["height"] = m.height;
  out["workX"] = m.work_x;
  out["workY"] = m.work_y;
  out["workWidth"] = m.work_width;
  out["workHeight"] = m.work_height;
  out["scaleFactor"] = m.scale_factor;
  out["primary"] = m.primary;
  out["rotationDegrees"] = m.rotation_degrees;
  return out;
}

json::Value display_topology_json(const DisplayTopology& t) {
  json::Value monitors = json::Value::array();
  for (const auto& m : t.monitors) monitors.push_back(monitor_descriptor_json(m));
  return json::Value{{"monitors", std::move(monitors)}};
}

std::optional<DescribedMonitor> describe_monitor_device(const platform::MonitorDetails& monitor) {
  if (!monitor.name) return std::nullopt;
  const std::string& key = monitor.stable_key && !monitor.stable_key->empty() ? *monitor.stable_key : *monitor.name;
  auto digest = crypto::blake3(std::string_view(key));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "display-";
  for (size_t i = 0; i < 8; ++i) {
    id.push_back(kHex[digest[i] >> 4]);
    id.push_back(kHex[digest[i] & 15]);
  }
  uint16_t rotation = 0;
  if (monitor.rotation && *monitor.rotation % 90 == 0 && *monitor.rotation < 360) rotation = *monitor.rotation;
  return DescribedMonitor{std::move(id), rotation};
}

namespace {

uint32_t extent(int32_t from, int32_t to) { return to > from ? static_cast<uint32_t>(int64_t{to} - from) : 0; }

MonitorDescriptor descriptor_of(const platform::MonitorDetails& d, const std::optional<platform::MonitorInfo>& primary) {
  MonitorDescriptor m;
  const auto& r = d.info.rect;
  if (auto described = describe_monitor_device(d)) {
    m.id = std::move(described->id);
    m.rotation_degrees = described->rotation_degrees;
  } else {
    m.id = fmt::format("monitor-{}-{}", r.left, r.top);
  }
  m.name = d.name;
  m.x = r.left;
  m.y = r.top;
  m.width = extent(r.left, r.right);
  m.height = extent(r.top, r.bottom);
  m.work_x = d.work_area.left;
  m.work_y = d.work_area.top;
  m.work_width = extent(d.work_area.left, d.work_area.right);
  m.work_height = extent(d.work_area.top, d.work_area.bottom);
  m.scale_factor = std::round(d.scale * 1000.0) / 1000.0;
  m.primary = primary && primary->rect == r;
  return m;
}

void emit(TopologyService& s, const json::Value& payload) {
  if (!s.app) return;
  try {
    (void)s.app->events().emit(kTopologyEvent, payload);
  } catch (...) {
  }
}

bool same_outcome(const base::Result<std::vector<MonitorDescriptor>>& a, const base::Result<std::vector<MonitorDescriptor>>& b) {
  if (a.has_value() != b.has_value()) return false;
  return a ? *a == *b : a.error() == b.error();
}

}  // namespace

base::Result<std::vector<MonitorDescriptor>> query_display_topology() {
  auto listed = platform::desktop()->displays->describe_monitors();
  if (!listed) return base::fail("failed to enumerate monitors");
  std::optional<platform::MonitorInfo> primary;
  for (const auto& d : *listed)
    if (d.info.primary) {
      primary = d.info;
      break;
    }
  std::vector<MonitorDescriptor> out;
  for (const auto& d : *listed) out.push_back(descriptor_of(d, primary));
  std::sort(out.begin(), out.end(), [](const MonitorDescriptor& a, const MonitorDescriptor& b) {
    return std::tie(a.x, a.y, a.width, a.height, a.id) < std::tie(b.x, b.y, b.width, b.height, b.id);
  });
  return out;
}

std::shared_ptr<TopologyService> start_topology_service(base::Executor executor, runtime::AppHandle* app,
                                                        std::weak_ptr<SharingService> sharing, bool spawn_watcher,
                                                        TopologyPolls polls) {
  auto service = std::make_shared<TopologyService>(app);
  service->sharing = std::move(sharing);
  {
    auto g = service->result.lock_ignoring_poison();
    *g = query_display_topology();
  }
  if (spawn_watcher) asio::co_spawn(executor, topology_watcher(service, polls), asio::detached);
  return service;
}

base::Result<DisplayTopology> topology_snapshot(TopologyService& service) {
  auto g = service.result.lock();
  if (!g) return base::fail("ERR_TOPOLOGY_LOCKED");
  if (!**g) return base::fail((**g).error());
  return DisplayTopology{***g};
}

bool topology_watch_once(TopologyService& s) {
  auto outcome = query_display_topology();
  {
    auto g = s.result.lock();
    if (!g) return false;
    if (same_outcome(**g, outcome)) return false;
    **g = outcome;
  }
  if (!outcome) {
    diagnostics::log_line(kTopologyLogTarget, fmt::format("event=topology_query_error error={}", outcome.error()));
    emit(s, json::Value(outcome.error()));
    return true;
  }
  std::vector<std::string> parts;
  for (const auto& m : *outcome)
    parts.push_back(fmt::format("id={} rect=({},{} {}x{}) scale={}", m.id, m.x, m.y, m.width, m.height, m.scale_factor));
  diagnostics::log_line(kTopologyLogTarget,
                        fmt::format("event=topology_changed count={} monitors=[{}]", outcome->size(), fmt::join(parts, ", ")));
  if (auto sharing = s.sharing.lock()) on_topology_changed(sharing);
  emit(s, display_topology_json(DisplayTopology{*outcome}));
  return true;
}

base::Task<void> topology_watcher(std::weak_ptr<TopologyService> service, TopologyPolls polls) {
  using namespace asio::experimental::awaitable_operators;
  base::StopFlag stop;
  if (auto s = service.lock()) stop = s->stop;
  // Reports arrive on the desktop's thread; the first tick, at once, looks at what changed
  // between the first query and the listener.
  auto reported = std::make_shared<base::Notify>();
  const auto subscription = platform::subscribe_display_changes([weak = std::weak_ptr<base::Notify>(reported)] {
    if (auto r = weak.lock()) r->notify_one();
  });
  const bool reports = subscription != nullptr;
  base::PeriodicTimer timer(co_await asio::this_coro::executor, reports ? polls.reported : polls.unreported,
                            base::MissedTicks::Skip);
  for (;;) {
    auto woken = co_await (timer.tick() || reported->wait() || stop.wait());
    if (woken.index() == 2) co_return;
    if (woken.index() == 0 ? !std::get<0>(woken) : !std::get<1>(woken)) co_return;
    auto s = service.lock();
    if (!s || s->stop.load()) co_return;
    topology_watch_once(*s);
  }
}

}  // namespace danvelo::sharing
