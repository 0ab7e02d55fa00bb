// The display topology and the edge geometry read through XRandR from a private Xvfb with two
// monitors made by xrandr --setmonitor.
#include <gtest/gtest.h>

#include "platform/desktop.h"
#include "platform/x11/own_event_queue.h"
#include "platform/x11/x11_desktop.h"
#include "platform/xvfb_server.h"
#include "sharing/display_geometry.h"
#include "sharing/topology.h"

namespace danvelo::sharing {
namespace {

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

}  // namespace
}  // namespace danvelo::sharing
