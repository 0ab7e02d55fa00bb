// The display topology and the edge geometry read through XRandR from a private Xvfb with two
// monitors made by xrandr --setmonitor, and the changes the X server reports to the watcher.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/desktop.h"
#include "platform/x11/own_event_queue.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"
#include "sharing/display_geometry.h"
#include "sharing/topology.h"
#include "support/recording_app.h"
#include "support/run_until.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Xlib defines these as macros; the names are gtest's and ours.
#undef None
#undef Status
#undef Bool

namespace danvelo::sharing {
namespace {

using ::danvelo::testing::run_until;
using namespace std::chrono_literals;

TEST(TopologyX11, TwoXrandrMonitors) {
  auto server = testing::XvfbServer::start(460, 479);
  ASSERT_TRUE(server) << "Xvfb did not start";
  ASSERT_TRUE(server->make_two_monitors());
  auto d = platform::x11::X11Desktop::open(server->name(), platform::x11::own_event_queue());
  ASSERT_TRUE(d) << d.error();
  std::shared_ptr<platform::x11::X11Desktop> desk = *d;
  platform::install_desktop(platform::Desktop{desk, desk, desk, std::make_shared<base::SystemClock>()});

  auto topology = query_display_topology();
  ASSERT_TRUE(topology) << topology.error();
  ASSERT_EQ(topology->size(), 2u);
  const auto& a = (*topology)[0];
  const auto& b = (*topology)[1];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.id, "display-32684bfa28c0c84d");  // no EDID on Xvfb: the monitor's name is the key
  EXPECT_EQ((std::tuple{a.x, a.y, a.width, a.height}), (std::tuple{0, 0, 960u, 1080u}));
  EXPECT_EQ(a.rotation_degrees, 0);
  EXPECT_EQ(b.name, "B");
  EXPECT_EQ(b.id, "display-9f9524ca18c0cc03");
  EXPECT_EQ((std::tuple{b.x, b.work_x, b.work_width}), (std::tuple{960, 960, 960u}));

  auto geometry = compute_edge_geometry();
  ASSERT_TRUE(geometry) << geometry.error();
  EXPECT_EQ(geometry->monitor_rects, (std::vector<EdgeMonitorRect>{{0, 0, 960, 1080}, {960, 0, 960, 1080}}));
  platform::reset_desktop();
}

// A mode switch (RandR) and a new work area (_NET_WORKAREA) each reach the watcher as the server
// reports them: neither of its periods comes due during the test.
TEST(TopologyX11, ReportedChangesAreSeenWithoutAPoll) {
  auto server = testing::XvfbServer::start(480, 499);
  ASSERT_TRUE(server) << "Xvfb did not start";
  auto d = platform::x11::X11Desktop::open(server->name(), platform::x11::own_event_queue());
  ASSERT_TRUE(d) << d.error();
  std::shared_ptr<platform::x11::X11Desktop> desk = *d;
  platform::install_desktop(platform::Desktop{desk, desk, desk, std::make_shared<base::SystemClock>()});
  ::danvelo::testing::RecordingApp app;
  asio::io_context ctx;
  auto service = start_topology_service(ctx.get_executor(), &app, {}, true, {std::chrono::hours(1), std::chrono::hours(1)});
  auto first = [&] { return topology_snapshot(*service)->monitors.at(0); };
  ASSERT_EQ(first().width, 1920u);
  ctx.restart();
  ctx.poll();  // the watcher listens and takes its first look

  ASSERT_TRUE(server->run({"xrandr", "--newmode", "1280x720", "74.25", "1280", "1390", "1430", "1650", "720", "725", "730", "750"}));
  ASSERT_TRUE(server->run({"xrandr", "--addmode", "screen", "1280x720"}));
  ASSERT_TRUE(server->run({"xrandr", "--output", "screen", "--mode", "1280x720"}));
  ASSERT_TRUE(run_until(ctx, [&] { return first().width == 1280u; }, 20s)) << "the mode switch was not seen";
  EXPECT_EQ(first().height, 720u);
  const size_t announced = app.emitter.count(kTopologyEvent);
  EXPECT_GE(announced, 1u);

  Display* other = XOpenDisplay(server->name().c_str());
  ASSERT_TRUE(other);
  long area[4] = {0, 32, 1280, 688};
  XChangeProperty(other, DefaultRootWindow(other), XInternAtom(other, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(area), 4);
  XSync(other, 0);
  XCloseDisplay(other);
  ASSERT_TRUE(run_until(ctx, [&] { return first().work_y == 32; }, 20s)) << "the new work area was not seen";
  EXPECT_EQ(first().work_height, 688u);
  EXPECT_EQ(app.emitter.count(kTopologyEvent), announced + 1);

  service->stop.request();
  ctx.restart();
  ctx.poll();
  platform::reset_desktop();
}

}  // namespace
}  // namespace danvelo::sharing
