#pragma once
// The display topology (managed state "topology"): the local monitors as the front end and the
// layout commands see them, with ids that stay the same for the same physical display. A
// watcher re-queries when the desktop reports a change (and every 30 s for what it does not
// report), or every 2.5 s where it reports nothing; it logs and announces each change and tells
// the sharing service.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/stop_flag.h"
#include "base/async.h"
#include "base/json.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "platform/displays.h"
#include "runtime/app_handle.h"

namespace danvelo::sharing {

class SharingService;

inline constexpr const char* kTopologyLogTarget = "topology";
inline constexpr const char* kTopologyEvent = "display-topology-changed";
inline constexpr std::chrono::milliseconds kTopologyPollPeriod{2500};
inline constexpr std::chrono::milliseconds kTopologyReportedPollPeriod{30'000};

// The watcher's periods: without change reports, and beside them.
struct TopologyPolls {
  std::chrono::milliseconds unreported = kTopologyPollPeriod;
  std::chrono::milliseconds reported = kTopologyReportedPollPeriod;
};

struct MonitorDescriptor {
  std::string id;
  std::optional<std::string> name;
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t work_x = 0;
  int32_t work_y = 0;
  uint32_t work_width = 0;
  uint32_t work_height = 0;
  double scale_factor = 1.0;
  bool primary = false;
  uint16_t rotation_degrees = 0;
  bool operator==(const MonitorDescriptor&) const = default;
};

struct DisplayTopology {
  std::vector<MonitorDescriptor> monitors;
  bool operator==(const DisplayTopology&) const = default;
};

base::json::Value monitor_descriptor_json(const MonitorDescriptor& m);
base::json::Value display_topology_json(const DisplayTopology& t);

// "display-" and the first 16 hex digits of the BLAKE3 hash of the display's stable key (its
// name when it has none), with its rotation; none for a monitor without a name.
struct DescribedMonitor {
  std::string id;
  uint16_t rotation_degrees = 0;
};
std::optional<DescribedMonitor> describe_monitor_device(const platform::MonitorDetails& monitor);

// The monitors sorted by x, y, width, height, id; or the listing's error text.
base::Result<std::vector<MonitorDescriptor>> query_display_topology();

class TopologyService {
 public:
  explicit TopologyService(runtime::AppHandle* app_handle) : app(app_handle) {}
  runtime::AppHandle* const app;
  base::PoisonableMutex<base::Result<std::vector<MonitorDescriptor>>> result{base::fail("display topology not queried")};
  base::StopFlag stop;  // ends the watcher at once
  // Told about every change of the monitor list.
  std::weak_ptr<SharingService> sharing;
};

// Queries once, stores the outcome (an error included) and, with `spawn_watcher`, starts the
// watcher on `executor` with a weak reference. Never fails.
std::shared_ptr<TopologyService> start_topology_service(base::Executor executor, runtime::AppHandle* app,
                                                        std::weak_ptr<SharingService> sharing, bool spawn_watcher = true,
                                                        TopologyPolls polls = {});

base::Result<DisplayTopology> topology_snapshot(TopologyService& service);

// One watcher round: query, compare with the stored outcome, and on a change store, log, tell
// the sharing service and emit. True when the outcome changed.
bool topology_watch_once(TopologyService& service);
base::Task<void> topology_watcher(std::weak_ptr<TopologyService> service, TopologyPolls polls = {});

}  // namespace danvelo::sharing
