#include "sharing/topology.h"

#include <gmock/gmock.h>

#include "diagnostics/log.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_platform.h"
#include "support/recording_app.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace danvelo::sharing {
namespace {

using ::danvelo::testing::run_until;
using ::testing::HasSubstr;
using platform::sim::SimMonitor;

TEST(DescribeMonitorDevice, IdsAreBlake3OfTheStableKeyOrTheName) {
  platform::MonitorDetails d;
  EXPECT_FALSE(describe_monitor_device(d));
  d.name = "DP-1";
  d.rotation = 90;
  auto by_name = describe_monitor_device(d);
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->id, "display-bfdb845091d146f0");
  EXPECT_EQ(by_name->rotation_degrees, 90);
  d.stable_key = "edid:00ffffffffffff00";
  d.rotation = 45;
  auto by_key = describe_monitor_device(d);
  EXPECT_EQ(by_key->id, "display-72c4e9f1d8a02a5e");
  EXPECT_EQ(by_key->rotation_degrees, 0);
}

class TopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = platform::sim::install_sim_platform();
    sim_.env->set("CHRONIK_DIR", (dir_.path() / "logs").string());
    diagnostics::reset_logging_for_test();
    desk_ = platform::sim::install_sim_desktop();
  }
  void TearDown() override {
    diagnostics::reset_logging_for_test();
    platform::reset_desktop();
    platform::reset();
  }
  std::string log() const { return platform::read_file(dir_.path() / "logs" / "app" / "app.log").value_or(""); }
  void set(std::vector<SimMonitor> monitors, std::vector<platform::sim::SimMonitorDetails> details = {}) {
    desk_->with_state([&](auto& s) {
      s.monitors = std::move(monitors);
      s.monitor_details = std::move(details);
    });
  }

  ::danvelo::testing::TempDir dir_;
  platform::sim::SimPlatform sim_;
  std::shared_ptr<platform::sim::SimDesktop> desk_;
  ::danvelo::testing::RecordingApp app_;
  asio::io_context ctx_;
};

TEST_F(TopologyTest, QueryFillsSortsAndRounds) {
  set({{{1920, 0, 3840, 1080}, 96, false}, {{0, 0, 1920, 1080}, 96, true}},
      {{"HDMI-1", "edid:1", 270, platform::PixelRect{1920, 0, 3840, 1040}, 1.2499999}});
  auto q = query_display_topology();
  ASSERT_TRUE(q) << q.error();
  ASSERT_EQ(q->size(), 2u);
  EXPECT_EQ(base::json::dump_compact(monitor_descriptor_json((*q)[0])),
            R"({"id":"monitor-0-0","name":null,"x":0,"y":0,"width":1920,"height":1080,"workX":0,"workY":0,"workWidth":1920,)"
            R"("workHeight":1080,"scaleFactor":1.0,"primary":true,"rotationDegrees":0})");
  const auto& r = (*q)[1];
  EXPECT_EQ(r.name, "HDMI-1");
  EXPECT_THAT(r.id, ::testing::StartsWith("display-"));
  EXPECT_EQ(r.work_height, 1040u);
  EXPECT_EQ(r.scale_factor, 1.25);
  EXPECT_EQ(r.rotation_degrees, 270);
  EXPECT_FALSE(r.primary);

}

// A stop wakes the watcher out of its wait: the runtime runs out of work without the next tick
// coming due (poll runs only what is ready).
TEST_F(TopologyTest, StoppingEndsTheWatcherWithoutWaitingForItsTick) {
  set({SimMonitor{{0, 0, 1920, 1080}, 96, true}});
  auto service = start_topology_service(ctx_.get_executor(), &app_, {}, true);
  ctx_.poll();
  ASSERT_FALSE(ctx_.stopped()) << "the watcher waits for its next tick";
  service->stop.request();
  ctx_.poll();
  EXPECT_TRUE(ctx_.stopped()) << "the watcher still waits after the stop";
}

// Monitors of the sim desktop, with change reports that the test sends.
class ReportingDisplays : public platform::Displays {
 public:
  explicit ReportingDisplays(std::shared_ptr<platform::sim::SimDesktop> desk) : desk_(std::move(desk)) {}
  std::optional<std::vector<platform::MonitorInfo>> enumerate_monitors() override { return desk_->enumerate_monitors(); }
  std::optional<std::vector<platform::MonitorDetails>> describe_monitors() override { return desk_->describe_monitors(); }
  std::optional<platform::MonitorInfo> monitor_from_point(platform::PixelPoint p) override { return desk_->monitor_from_point(p); }
  platform::DesktopBounds virtual_desktop() override { return desk_->virtual_desktop(); }
  uint32_t effective_dpi(platform::MonitorHandle m) override { return desk_->effective_dpi(m); }
  uint32_t system_dpi() override { return desk_->system_dpi(); }
  platform::DpiAwareness thread_dpi_awareness() override { return platform::DpiAwareness::PerMonitorV2; }
  bool set_thread_dpi_awareness(platform::DpiAwareness) override { return true; }
  bool set_change_listener(std::function<void()> on_change) override {
    report = std::move(on_change);
    return true;
  }
  std::function<void()> report;

 private:
  std::shared_ptr<platform::sim::SimDesktop> desk_;
};

// Where the desktop reports changes, the watcher looks again on each report and not on the
// short period; where it reports none, the short period finds the change by itself.
TEST_F(TopologyTest, WatcherLooksOnEachReportOrElseEveryPeriod) {
  set({SimMonitor{{0, 0, 1920, 1080}, 96, true}});
  auto reporting = std::make_shared<ReportingDisplays>(desk_);
  platform::install_desktop(platform::Desktop{nullptr, nullptr, reporting, nullptr});
  const TopologyPolls never{std::chrono::hours(1), std::chrono::hours(1)};
  auto service = start_topology_service(ctx_.get_executor(), &app_, {}, true, never);
  ctx_.poll();
  ASSERT_TRUE(reporting->report) << "the watcher did not listen for reports";
  set({SimMonitor{{0, 0, 1280, 720}, 96, true}});
  ctx_.poll();
  EXPECT_EQ(app_.emitter.count(kTopologyEvent), 0u) << "looked again without a report or a tick";
  reporting->report();
  ASSERT_TRUE(run_until(ctx_, [&] { return app_.emitter.count(kTopologyEvent) == 1; }));
  EXPECT_EQ(topology_snapshot(*service)->monitors.at(0).width, 1280u);
  reporting->report();  // a report without a change: looked at, nothing announced
  ctx_.poll();
  EXPECT_EQ(app_.emitter.count(kTopologyEvent), 1u);
  service->stop.request();
  ctx_.poll();
  reporting->report();  // after the watcher ended: nobody is woken
  ctx_.poll();
  EXPECT_TRUE(ctx_.stopped());

  // The sim desktop reports nothing: a short period finds the next change.
  platform::install_desktop(platform::Desktop{nullptr, nullptr, desk_, nullptr});
  ctx_.restart();
  auto polled = start_topology_service(ctx_.get_executor(), &app_, {}, true, {std::chrono::milliseconds(10), std::chrono::hours(1)});
  set({SimMonitor{{0, 0, 800, 600}, 96, true}});
  ASSERT_TRUE(run_until(ctx_, [&] { return app_.emitter.count(kTopologyEvent) == 2; }));
  EXPECT_EQ(topology_snapshot(*polled)->monitors.at(0).width, 800u);
  polled->stop.request();
  ctx_.poll();
}

TEST_F(TopologyTest, ChangesAreLoggedAndAnnouncedOnceAndRecoveryCounts) {
  SimMonitor a{{0, 0, 1920, 1080}, 96, true};
  SimMonitor b{{1920, 0, 3840, 1080}, 96, false};
  platform::sim::SimMonitorDetails da{"DP-1", "edid:a"}, db{"DP-2", "edid:b"};
  set({a, b}, {da, db});
  auto service = start_topology_service(ctx_.get_executor(), &app_, {}, false);
  auto first = topology_snapshot(*service);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->monitors.size(), 2u);
  const std::string id_a = first->monitors[0].id;

  EXPECT_FALSE(topology_watch_once(*service));  // nothing changed: no line, no event
  EXPECT_EQ(app_.emitter.count(kTopologyEvent), 0u);

  set({b}, {db});  // A unplugged
  EXPECT_TRUE(topology_watch_once(*service));
  EXPECT_EQ(app_.emitter.count(kTopologyEvent), 1u);
  EXPECT_THAT(log(), HasSubstr("event=topology_changed count=1 monitors=[id=display-"));

  desk_->with_state([](auto& s) { s.fail_enumerate = true; });
  EXPECT_TRUE(topology_watch_once(*service));
  EXPECT_FALSE(topology_watch_once(*service));  // the same failure again: once only
  EXPECT_EQ(app_.emitter.events().back().second, base::json::Value("failed to enumerate monitors"));
  EXPECT_EQ(topology_snapshot(*service).error(), "failed to enumerate monitors");
  std::string text = log();
  size_t lines = 0;
  for (size_t at = text.find("event=topology_query_error"); at != std::string::npos; at = text.find("event=topology_query_error", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);

  // A plugged back in at a new place while the query failed: reported once it succeeds, same id.
  a.rect = {-1920, 0, 0, 1080};
  desk_->with_state([&](auto& s) {
    s.fail_enumerate = false;
    s.monitors = {a, b};
    s.monitor_details = {da, db};
  });
  EXPECT_TRUE(topology_watch_once(*service));
  auto back = topology_snapshot(*service);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->monitors.size(), 2u);
  EXPECT_EQ(back->monitors[0].id, id_a);
  EXPECT_EQ(back->monitors[0].x, -1920);
  EXPECT_EQ(app_.emitter.count(kTopologyEvent), 3u);
}

}  // namespace
}  // namespace danvelo::sharing
