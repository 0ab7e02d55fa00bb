#include "discovery/discovery_service.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "discovery/announcement.h"
#include "base/unicode.h"
#include "net/mdns/memory_bus.h"
#include "pairing/flash_setting.h"
#include "runtime/language.h"
#include "support/recording_app.h"

using namespace danvelo;
using namespace danvelo::discovery;
using net::mdns::MemoryBus;
using net::mdns::MemoryResponder;
using net::mdns::ResolvedService;

namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// One computer on the bus: its responder and discovery service.
struct Host {
  std::shared_ptr<MemoryResponder> responder;
  danvelo::testing::RecordingApp app;
  std::shared_ptr<DiscoveryService> service;

  Host(const std::shared_ptr<MemoryBus>& bus, const char* address, std::string name) {
    responder = bus->add_host({ip(address)});
    DiscoveryEnvironment env;
    auto r = responder;
    env.create_responder = [r](const net::mdns::ResponderOptions&) -> base::Result<std::shared_ptr<net::mdns::Responder>> {
      return r;
    };
    auto own = ip(address);
    env.interface_addresses = [own]() -> base::Result<std::vector<asio::ip::address>> {
      return std::vector<asio::ip::address>{own, ip("127.0.0.1")};
    };
    service = start_discovery(std::move(name), "kv-" + std::string(64, 'b'), "987654321", true, &app, env);
  }

  std::string id() {
    auto g = service->state()->lock_ignoring_poison();
    return g->discovery_id;
  }
  std::vector<DiscoveredDevice> devices() { return service->scan_lan_body().devices; }
};

std::vector<net::mdns::TxtProperty> txt_for(const std::string& id, const std::string& major = "1") {
  return {{"discovery_id", id}, {"protocol_major", major}, {"protocol_minor", "6"}, {"device_name", "Peer"}};
}

ResolvedService announcement(const std::string& full_name, const std::string& id, const char* address,
                             const std::string& major = "1") {
  ResolvedService s;
  s.full_name = full_name;
  s.port = 24816;
  s.addresses = {ip(address)};
  s.txt = txt_for(id, major);
  return s;
}

const std::string kPeer1 = "disc-11111111111111111111111111111111";
const std::string kPeer2 = "disc-22222222222222222222222222222222";

}  // namespace

class DiscoveryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { runtime::set_desktop_language_flag(1); }
  std::shared_ptr<MemoryBus> bus = MemoryBus::create();
};

TEST_F(DiscoveryServiceTest, HostsListEachOtherAndIgnoreTheirOwnRecord) {
  Host a(bus, "10.213.0.11", "Alpha");
  Host b(bus, "10.213.0.12", "Beta");
  ASSERT_TRUE(a.service->started());
  ASSERT_TRUE(is_discovery_id(a.id()));
  ASSERT_NE(a.id(), b.id());

  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1 && b.devices().size() == 1; }));
  DiscoveredDevice seen = a.devices()[0];
  EXPECT_EQ(seen.id, b.id());
  EXPECT_EQ(seen.name, "Beta");
  EXPECT_EQ(seen.addresses, std::vector<std::string>{"10.213.0.12:24816"});
  EXPECT_EQ(seen.device_id, "kv-" + std::string(64, 'b'));
  EXPECT_EQ(seen.device_code, "987654321");
  EXPECT_EQ(seen.protocol_version, "1.6");
  EXPECT_EQ(seen.platform, "linux");
  EXPECT_TRUE(seen.pairing_ready);
  EXPECT_EQ(seen.allow_flash, !pairing::disallow_flash());

  auto report = a.service->scan_lan_body();
  EXPECT_TRUE(report.discovery_ready);
  EXPECT_FALSE(report.last_error.has_value());
  EXPECT_GE(report.ignored_announcements, 1u);  // its own record
  EXPECT_GE(a.app.emitter.count(kScanReportEvent), 1u);
  auto last = a.app.emitter.events().back();
  EXPECT_EQ(last.second["devices"][0]["id"], b.id());

  // The announced record: instance and host from the short id, TXT in order.
  auto info = build_service_info(a.id(), "Alpha", "kv-x", "1", true, false);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->full_name(), "Danvelo-" + a.id().substr(5, 12) + "._danvelo._udp.local.");
  EXPECT_EQ(info->host_name, "danvelo-" + a.id().substr(5, 12) + ".local.");
  EXPECT_EQ(info->port, 24816);
  std::vector<std::string> keys;
  for (const auto& [k, v] : info->txt) keys.push_back(k + "=" + v);
  EXPECT_EQ(keys, (std::vector<std::string>{"discovery_id=" + a.id(), "device_name=Alpha", "device_id=kv-x", "device_code=1",
                                            "protocol_major=1", "protocol_minor=6", "pairing_ready=true",
                                            "platform=linux", "allow_flash=false"}));
}

TEST_F(DiscoveryServiceTest, RenameAndFlashChangesReachThePeer) {
  Host a(bus, "10.213.0.11", "Alpha");
  Host b(bus, "10.213.0.12", "Beta");
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1; }));
  ASSERT_TRUE(b.service->rename_device("Beta Renamed").has_value());
  ASSERT_TRUE(eventually([&] { return a.devices().at(0).name == "Beta Renamed"; }));
  ASSERT_TRUE(b.service->set_disallow_flash(true).has_value());
  ASSERT_TRUE(eventually([&] { return !a.devices().at(0).allow_flash; }));
  ASSERT_TRUE(b.service->set_disallow_flash(false).has_value());
  ASSERT_TRUE(eventually([&] { return a.devices().at(0).allow_flash && a.devices().at(0).name == "Beta Renamed"; }));

  b.responder->fail_next(MemoryResponder::Op::register_service, "refused");
  EXPECT_EQ(b.service->rename_device("X").error(), "ERR_DISCOVERY_UPDATE_NAME: refused");
  b.responder->fail_next(MemoryResponder::Op::register_service, "refused");
  EXPECT_EQ(b.service->set_disallow_flash(true).error(), "ERR_DISCOVERY_UPDATE_FLASH: refused");
  // A name longer than one TXT item is announced cut to fit; beyond 64 characters it is not shown.
  ASSERT_TRUE(b.service->rename_device(std::string(300, 'i')).has_value());
  ASSERT_TRUE(eventually([&] { return a.devices().at(0).name == fallback_device_name(b.id(), true); }));
}

TEST_F(DiscoveryServiceTest, CleanExitAndSilentPeerAreRemoved) {
  Host a(bus, "10.213.0.11", "Alpha");
  auto b = std::make_unique<Host>(bus, "10.213.0.12", "Beta");
  auto c = std::make_unique<Host>(bus, "10.213.0.13", "Gamma");
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 2; }));

  b->service->shutdown();  // goodbye
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1; }));
  EXPECT_EQ(a.devices()[0].name, "Gamma");

  c->responder->set_answering(false);  // vanished without a goodbye
  size_t events = a.app.emitter.count(kScanReportEvent);
  ASSERT_TRUE(a.service->refresh_lan().has_value());
  EXPECT_GT(a.app.emitter.count(kScanReportEvent), events);
  ASSERT_TRUE(eventually([&] { return a.devices().empty(); }));
  EXPECT_GE(a.responder->register_count(), 2);  // announced again by the refresh
}

TEST_F(DiscoveryServiceTest, DeviceStaysWhileAnyOfItsNamesRemains) {
  Host a(bus, "10.213.0.11", "Alpha");
  const std::string type = kServiceType;
  bus->deliver_resolved(type, announcement("One._danvelo._udp.local.", kPeer1, "192.168.1.20"));
  bus->deliver_resolved(type, announcement("Two._danvelo._udp.local.", kPeer1, "192.168.1.21"));
  bus->deliver_resolved(type, announcement("One._danvelo._udp.local.", kPeer1, "192.168.1.22"));
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1 && a.devices()[0].addresses.size() == 2; }));
  // One name's addresses accumulate; the second name adds none of its own.
  EXPECT_EQ(a.devices()[0].addresses, (std::vector<std::string>{"192.168.1.20:24816", "192.168.1.22:24816"}));
  EXPECT_EQ(a.devices()[0].address, "192.168.1.20:24816");

  bus->deliver_removed(type, "ONE._danvelo._udp.local.");  // names compare without case
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1 && a.devices()[0].addresses.size() == 1; }));
  EXPECT_EQ(a.devices()[0].addresses, std::vector<std::string>{"192.168.1.21:24816"});
  bus->deliver_resolved(type, announcement("Marker._danvelo._udp.local.", kPeer2, "192.168.1.30"));
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 2; }));
  EXPECT_EQ(a.devices()[0].id, kPeer1);

  bus->deliver_removed(type, "Two._danvelo._udp.local.");
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1; }));
  EXPECT_EQ(a.devices()[0].id, kPeer2);
}

// An instance that keeps announcing new addresses (flapping, or a forged stream of them) keeps
// only the latest announcement's and the newest few before it.
TEST_F(DiscoveryServiceTest, AChangingAnnouncementKeepsItsNewestFewAddresses) {
  Host a(bus, "10.213.0.11", "Alpha");
  const std::string type = kServiceType;
  for (int i = 1; i <= 40; ++i)
    bus->deliver_resolved(type, announcement("Flap._danvelo._udp.local.", kPeer1, ("10.9.0." + std::to_string(i)).c_str()));
  ASSERT_TRUE(eventually([&] {
    auto d = a.devices();
    return d.size() == 1 && std::ranges::find(d[0].addresses, "10.9.0.40:24816") != d[0].addresses.end();
  }));
  EXPECT_EQ(a.devices()[0].addresses, (std::vector<std::string>{"10.9.0.36:24816", "10.9.0.37:24816", "10.9.0.38:24816",
                                                                 "10.9.0.39:24816", "10.9.0.40:24816"}));
  // An address heard again counts as new.
  bus->deliver_resolved(type, announcement("Flap._danvelo._udp.local.", kPeer1, "10.9.0.37"));
  bus->deliver_resolved(type, announcement("Flap._danvelo._udp.local.", kPeer1, "10.9.0.41"));
  ASSERT_TRUE(eventually([&] {
    auto d = a.devices();
    return d.size() == 1 && std::ranges::find(d[0].addresses, "10.9.0.41:24816") != d[0].addresses.end();
  }));
  EXPECT_EQ(a.devices()[0].addresses, (std::vector<std::string>{"10.9.0.37:24816", "10.9.0.38:24816", "10.9.0.39:24816",
                                                                 "10.9.0.40:24816", "10.9.0.41:24816"}));
}

TEST_F(DiscoveryServiceTest, NameReboundOrIgnoredDropsTheOldDevice) {
  Host a(bus, "10.213.0.11", "Alpha");
  const std::string type = kServiceType;
  bus->deliver_resolved(type, announcement("Same._danvelo._udp.local.", kPeer1, "10.1.0.1"));
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1; }));
  // The same instance name now announces another discovery id: the first device had no other name.
  bus->deliver_resolved(type, announcement("Same._danvelo._udp.local.", kPeer2, "10.1.0.1"));
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1 && a.devices()[0].id == kPeer2; }));

  uint64_t ignored = a.service->scan_lan_body().ignored_announcements;
  bus->deliver_resolved(type, announcement("Same._danvelo._udp.local.", kPeer2, "10.1.0.1", "2"));
  ASSERT_TRUE(eventually([&] { return a.devices().empty(); }));
  EXPECT_EQ(a.service->scan_lan_body().ignored_announcements, ignored + 1);
  // An announcement from one of this computer's own addresses is ignored too.
  bus->deliver_resolved(type, announcement("Mine._danvelo._udp.local.", kPeer1, "10.213.0.11"));
  ASSERT_TRUE(eventually([&] { return a.service->scan_lan_body().ignored_announcements == ignored + 2; }));
  EXPECT_TRUE(a.devices().empty());
}

TEST_F(DiscoveryServiceTest, StartFailuresLeaveAServiceThatIsNotStarted) {
  using Op = MemoryResponder::Op;
  struct Case {
    std::optional<Op> op;  // nothing: creating the responder fails
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "ERR_DISCOVERY_MDNS_START: boom"},
                                         {Op::monitor, "ERR_DISCOVERY_MDNS_MONITOR: boom"},
                                         {Op::browse, "ERR_DISCOVERY_MDNS_BROWSE: boom"},
                                         {Op::register_service, "ERR_DISCOVERY_MDNS_REGISTER: boom"}}) {
    auto responder = bus->add_host({ip("10.213.0.11")});
    if (c.op) responder->fail_next(*c.op, "boom");
    DiscoveryEnvironment env;
    env.create_responder = [&](const net::mdns::ResponderOptions&) -> base::Result<std::shared_ptr<net::mdns::Responder>> {
      if (!c.op) return base::fail("boom");
      return responder;
    };
    danvelo::testing::RecordingApp app;
    auto service = start_discovery("Alpha", "kv-1", "1", true, &app, env);
    EXPECT_FALSE(service->started()) << c.error;
    auto report = service->scan_lan_body();
    EXPECT_FALSE(report.discovery_ready);
    EXPECT_EQ(report.last_error, c.error);
    EXPECT_TRUE(report.devices.empty());
    EXPECT_EQ(service->refresh_lan().error(), "ERR_DISCOVERY_NOT_STARTED");
    EXPECT_EQ(service->rename_device("B").error(), "ERR_DISCOVERY_NOT_STARTED");
    EXPECT_EQ(service->set_disallow_flash(true).error(), "ERR_DISCOVERY_NOT_STARTED");
    EXPECT_TRUE(bus->registered_names().empty()) << c.error;  // nothing stays announced
    EXPECT_EQ(app.emitter.count(kScanReportEvent), 0u);
  }

  DiscoveryEnvironment env;
  env.create_responder = bus->factory({ip("10.213.0.11")});
  env.random = [](std::span<uint8_t>) { return base::fail("no entropy"); };
  auto service = start_discovery("Alpha", "kv-1", "1", true, nullptr, env);
  EXPECT_FALSE(service->started());
  EXPECT_EQ(service->scan_lan_body().last_error, "ERR_DISCOVERY_RANDOM_ID: no entropy");
  EXPECT_TRUE(service->state()->lock_ignoring_poison()->discovery_id.empty());

  env.random = {};
  service = start_discovery("Alpha", "kv-" + std::string(300, 'x'), "1", true, nullptr, env);
  EXPECT_FALSE(service->started());
  EXPECT_EQ(service->scan_lan_body().last_error, "ERR_DISCOVERY_ANNOUNCE: TXT item device_id has 313 bytes, more than 255");
}

TEST_F(DiscoveryServiceTest, BackgroundErrorIsRecordedUntilTheNextAnnouncement) {
  Host a(bus, "10.213.0.11", "Alpha");
  // The browser has seen the search start and the own record before the error comes.
  ASSERT_TRUE(eventually([&] { return a.service->scan_lan_body().ignored_announcements >= 1; }));
  a.responder->report_error("socket closed");
  ASSERT_TRUE(eventually([&] { return a.service->scan_lan_body().last_error.has_value(); }));
  auto report = a.service->scan_lan_body();
  EXPECT_EQ(report.last_error, "ERR_DISCOVERY_MDNS_BACKGROUND: socket closed");
  EXPECT_FALSE(report.discovery_ready);
  ASSERT_TRUE(a.service->rename_device("Alpha 2").has_value());
  ASSERT_TRUE(eventually([&] { return !a.service->scan_lan_body().last_error.has_value(); }));
  EXPECT_TRUE(a.service->scan_lan_body().discovery_ready);
}

TEST_F(DiscoveryServiceTest, UnusableLockIsReportedNotFatal) {
  Host a(bus, "10.213.0.11", "Alpha");
  Host b(bus, "10.213.0.12", "Beta");
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1; }));
  a.service->state()->poison_for_test();
  size_t events = a.app.emitter.count(kScanReportEvent);
  auto report = a.service->scan_lan_body();
  EXPECT_TRUE(report.devices.empty());
  EXPECT_FALSE(report.discovery_ready);
  EXPECT_EQ(report.last_error, "ERR_DISCOVERY_CACHE_LOCKED");
  EXPECT_EQ(report.ignored_announcements, 0u);
  EXPECT_EQ(a.service->refresh_lan().error(), "ERR_DISCOVERY_CACHE_LOCKED");
  EXPECT_EQ(a.service->rename_device("X").error(), "ERR_DISCOVERY_STATE_LOCKED");
  EXPECT_EQ(a.service->set_disallow_flash(true).error(), "ERR_DISCOVERY_STATE_LOCKED");
  EXPECT_EQ(a.service->lookup_device(b.id()).error(), "ERR_DISCOVERY_CACHE_LOCKED");
  // Browser updates are skipped and emit nothing.
  ASSERT_TRUE(b.service->rename_device("Beta 2").has_value());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(a.app.emitter.count(kScanReportEvent), events);
  a.service->state()->clear_poison();
  EXPECT_EQ(a.service->lookup_device(b.id())->value().name, "Beta");
  EXPECT_EQ(a.service->lookup_device(kPeer1)->has_value(), false);
}

TEST(BuildServiceInfo, LongDeviceNameIsCutOnACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 64; ++i) name += "\xf0\x9f\x98\x80";  // 256 bytes
  auto info = build_service_info("disc-0123456789abcdef0123456789abcdef", name, "kv-1", "1", false, true);
  ASSERT_TRUE(info.has_value()) << info.error();
  const std::string& value = info->txt[1].second;
  EXPECT_EQ(value.size(), 240u);
  EXPECT_TRUE(base::is_valid_utf8(value));
  EXPECT_LE(value.size() + sizeof("device_name=") - 1, net::mdns::kMaxTxtItemBytes);
}

TEST_F(DiscoveryServiceTest, IdNamesTheRecordAndTheClockStampsReports) {
  base::ManualClock clock(1'800'000'000'123'000);
  DiscoveryEnvironment env;
  env.create_responder = bus->factory({ip("10.213.0.11")});
  env.random = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 0x11 + 0x0f);
    return base::ok();
  };
  env.clock = &clock;
  auto service = start_discovery("Alpha", "kv-1", "1", false, nullptr, env);
  ASSERT_TRUE(service->started());
  EXPECT_EQ(service->state()->lock_ignoring_poison()->discovery_id, "disc-0f2031425364758697a8b9cadbecfd0e");
  EXPECT_EQ(bus->registered_names(), std::vector<std::string>{"Danvelo-0f2031425364._danvelo._udp.local."});
  bus->deliver_resolved(kServiceType, announcement("Peer._danvelo._udp.local.", kPeer1, "10.1.0.1"));
  ASSERT_TRUE(eventually([&] { return service->scan_lan_body().devices.size() == 1; }));
  auto report = service->scan_lan_body();
  EXPECT_EQ(report.scanned_at_millis, 1'800'000'000'123u);
  EXPECT_EQ(report.devices[0].last_seen_millis, 1'800'000'000'123u);
  EXPECT_EQ(service->lookup_device(kPeer1)->value().address, "10.1.0.1:24816");
}

TEST_F(DiscoveryServiceTest, SpoofedAnnouncementCannotTakeOverADevice) {
  Host a(bus, "10.213.0.11", "Alpha");
  const std::string type = kServiceType;
  const std::string real_id = "kv-" + std::string(64, '1');
  auto with = [&](const std::string& name, const char* address, const std::string& device_id, const std::string& code,
                  const std::string& ready) {
    ResolvedService s = announcement(name, kPeer1, address);
    s.txt.push_back({"device_id", device_id});
    s.txt.push_back({"device_code", code});
    s.txt.push_back({"pairing_ready", ready});
    return s;
  };
  bus->deliver_resolved(type, with("Real._danvelo._udp.local.", "192.168.1.20", real_id, "111111111", "true"));
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 1; }));
  const DiscoveredDevice real = a.devices()[0];

  // Another instance copies the discovery id with its own device id and an address that sorts first.
  ResolvedService spoof = with("Evil._danvelo._udp.local.", "192.168.1.10", "kv-" + std::string(64, '9'), "999999999", "false");
  spoof.txt[3] = {"device_name", "Evil"};
  bus->deliver_resolved(type, spoof);
  bus->deliver_resolved(type, announcement("Marker._danvelo._udp.local.", kPeer2, "192.168.1.30"));
  ASSERT_TRUE(eventually([&] { return a.devices().size() == 2; }));
  DiscoveredDevice seen = a.devices()[0];
  EXPECT_EQ(seen.device_id, real_id);
  EXPECT_EQ(seen.device_code, "111111111");
  EXPECT_EQ(seen.name, "Peer");
  EXPECT_TRUE(seen.pairing_ready);
  EXPECT_EQ(seen.addresses, std::vector<std::string>{"192.168.1.20:24816"});

  // The same instance re-announcing keeps its earlier address; another instance that copies
  // the real device id too adds none of its addresses, which the dial would try.
  bus->deliver_resolved(type, with("Evil._danvelo._udp.local.", "192.168.1.10", real_id, "999999999", "false"));
  bus->deliver_resolved(type, with("Real._danvelo._udp.local.", "192.168.1.21", real_id, "111111111", "true"));
  ASSERT_TRUE(eventually([&] { return a.devices()[0].addresses.size() == 2; }));
  seen = a.devices()[0];
  EXPECT_EQ(seen.addresses, (std::vector<std::string>{"192.168.1.20:24816", "192.168.1.21:24816"}));
  EXPECT_EQ(seen.address, "192.168.1.20:24816");
  EXPECT_EQ(seen.device_code, "111111111");
  EXPECT_TRUE(seen.pairing_ready);

  // When the real instance goes, what remains is only the other instance's own record.
  bus->deliver_removed(type, "Real._danvelo._udp.local.");
  ASSERT_TRUE(eventually([&] { return a.devices()[0].device_code == std::optional<std::string>("999999999"); }));
  EXPECT_EQ(a.devices()[0].addresses, std::vector<std::string>{"192.168.1.10:24816"});
  EXPECT_FALSE(a.devices()[0].pairing_ready);
}

// Announced names reach the scan report only as a proven name may be shown: controls, names
// that show no visible character and names over 64 characters give the fallback name; line and
// paragraph separators and format characters (bidirectional controls, zero-width and
// annotation characters) are dropped, and a letter keeps at most four combining marks.
TEST_F(DiscoveryServiceTest, AnnouncedNamesAreHeldToTheDeviceNameRule) {
  Host a(bus, "10.213.0.11", "Alpha");
  struct Case {
    std::string announced;
    std::optional<std::string> shown;  // nothing: the fallback name
  } cases[] = {
      {"Bell\aPC", std::nullopt},
      {"\x1b[31mRed", std::nullopt},
      {"Two\nLines", std::nullopt},
      {"Next\xc2\x85Line", std::nullopt},
      {"\xe2\x80\x8b\xe2\x80\x8b", std::nullopt},
      {"\xe2\x81\xa6\xe2\x81\xa9", std::nullopt},
      {"\xe3\x85\xa4\xef\xbb\xbf", std::nullopt},
      {std::string(240, 'a'), std::nullopt},
      {std::string(65, 'a'), std::nullopt},
      {std::string(64, 'a'), std::string(64, 'a')},
      {"\xe2\x80\xaeSpoof", "Spoof"},
      {"  Spaced  ", "Spaced"},
      {"\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4 PC", "\xe5\x8a\x9e\xe5\x85\xac\xe5\xae\xa4 PC"},
      {"Desk\u2028event=pairing_forged\u2029", "Deskevent=pairing_forged"},
      {"Ali\u200bc\u200de\u2060\ufeff", "Alice"},
      {"\u00adSoft\U000E0041", "Soft"},
      {"Ruby\ufff9base\ufffaannotation\ufffb", "Rubybaseannotation"},
      {"\u2800\u2800\u2800", std::nullopt},
      {"\u2800 \u3164\u200b", std::nullopt},
      {"a" + [] { std::string m; for (int i = 0; i < 63; ++i) m += "\u0301"; return m; }(), "a\u0301\u0301\u0301\u0301"},
      {"Vie\u0323\u0302t PC", "Vie\u0323\u0302t PC"},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < std::size(cases); ++i) {
    ids.push_back(fmt::format("disc-{:032x}", i + 0x100));
    ResolvedService s = announcement(fmt::format("N{}._danvelo._udp.local.", i), ids.back(), fmt::format("10.213.1.{}", i + 1).c_str());
    s.txt[3] = {"device_name", cases[i].announced};
    bus->deliver_resolved(kServiceType, s);
  }
  ASSERT_TRUE(eventually([&] { return a.devices().size() == std::size(cases); }));
  const auto report = a.service->scan_lan_body();
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto d = std::find_if(report.devices.begin(), report.devices.end(), [&](const DiscoveredDevice& x) { return x.id == ids[i]; });
    ASSERT_NE(d, report.devices.end()) << i;
    EXPECT_EQ(d->name, cases[i].shown.value_or(fallback_device_name(ids[i], true))) << i;
  }
}
