#include "discovery/announcement.h"

#include <gtest/gtest.h>

using namespace danvelo;
using namespace danvelo::discovery;
using net::mdns::ResolvedService;
using net::mdns::TxtProperty;

namespace {

const std::string kPeerId = "disc-0123456789abcdef0123456789abcdef";
const std::string kOwnId = "disc-ffffffffffffffffffffffffffffffff";

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

ResolvedService peer(std::vector<TxtProperty> txt, std::vector<asio::ip::address> addresses = {ip("10.213.0.12")},
                     uint16_t port = 24816) {
  ResolvedService s;
  s.full_name = "Danvelo-0123456789ab._danvelo._udp.local.";
  s.port = port;
  s.addresses = std::move(addresses);
  s.txt = std::move(txt);
  return s;
}

std::vector<TxtProperty> good_txt() {
  return {{"discovery_id", kPeerId}, {"device_name", " Office PC "}, {"device_id", "kv-1"}, {"device_code", "123456789"},
          {"protocol_major", "1"},   {"protocol_minor", "6"},         {"pairing_ready", "true"}, {"platform", "windows"},
          {"allow_flash", "true"}};
}

std::vector<TxtProperty> with(std::vector<TxtProperty> txt, const std::string& key, std::optional<std::string> value) {
  for (auto& p : txt) {
    if (p.key == key) {
      p.value = std::move(value);
      return txt;
    }
  }
  txt.push_back({key, std::move(value)});
  return txt;
}

std::vector<TxtProperty> without(std::vector<TxtProperty> txt, const std::string& key) {
  std::erase_if(txt, [&](const auto& p) { return p.key == key; });
  return txt;
}

std::expected<DiscoveredDevice, IgnoreReason> check(const ResolvedService& s,
                                                    std::optional<std::vector<asio::ip::address>> own = std::vector<asio::ip::address>{ip("10.213.0.11")},
                                                    bool english = true) {
  CheckContext c;
  c.own_discovery_id = kOwnId;
  c.interface_addresses = &own;
  c.english = english;
  c.now_millis = 1234;
  return check_announcement(s, c);
}

}  // namespace

TEST(Announcement, AcceptedRecordCarriesEveryField) {
  auto d = check(peer(good_txt()));
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->id, kPeerId);
  EXPECT_EQ(d->name, "Office PC");
  EXPECT_EQ(d->address, "10.213.0.12:24816");
  EXPECT_EQ(d->port, 24816);
  EXPECT_EQ(d->protocol_version, "1.6");
  EXPECT_EQ(d->platform, "windows");
  EXPECT_TRUE(d->pairing_ready);
  EXPECT_FALSE(d->paired);
  EXPECT_EQ(d->last_seen_millis, 1234u);
  EXPECT_EQ(d->device_id, "kv-1");
  EXPECT_EQ(d->device_code, "123456789");
  EXPECT_TRUE(d->allow_flash);
}

TEST(Announcement, IgnoredInCheckOrder) {
  struct Case {
    const char* what;
    ResolvedService service;
    IgnoreReason reason;
  };
  std::vector<Case> cases = {
      {"no discovery id", peer(without(good_txt(), "discovery_id")), IgnoreReason::missing_field},
      {"empty protocol_major", peer(with(good_txt(), "protocol_major", "")), IgnoreReason::missing_field},
      {"protocol_major without value", peer(with(good_txt(), "protocol_major", std::nullopt)), IgnoreReason::missing_field},
      {"upper-case hex", peer(with(good_txt(), "discovery_id", "disc-0123456789ABCDEF0123456789abcdef")), IgnoreReason::invalid_id},
      {"31 digits", peer(with(good_txt(), "discovery_id", kPeerId.substr(0, 36))), IgnoreReason::invalid_id},
      {"33 digits", peer(with(good_txt(), "discovery_id", kPeerId + "0")), IgnoreReason::invalid_id},
      {"other prefix", peer(with(good_txt(), "discovery_id", "disk-0123456789abcdef0123456789abcdef")), IgnoreReason::invalid_id},
      {"own id", peer(with(good_txt(), "discovery_id", kOwnId)), IgnoreReason::own_announcement},
      {"major 2", peer(with(good_txt(), "protocol_major", "2")), IgnoreReason::protocol_mismatch},
      {"major sign only", peer(with(good_txt(), "protocol_major", "+")), IgnoreReason::invalid_number},
      {"major overflow", peer(with(good_txt(), "protocol_major", "65537")), IgnoreReason::invalid_number},
      {"major negative", peer(with(good_txt(), "protocol_major", "-1")), IgnoreReason::invalid_number},
      {"loopback address", peer(good_txt(), {ip("10.213.0.12"), ip("127.0.0.1")}), IgnoreReason::own_announcement},
      {"v6 loopback", peer(good_txt(), {ip("::1")}), IgnoreReason::own_announcement},
      {"own interface address", peer(good_txt(), {ip("10.213.0.11")}), IgnoreReason::own_announcement},
      {"no minor", peer(without(good_txt(), "protocol_minor")), IgnoreReason::missing_field},
      {"minor not a number", peer(with(good_txt(), "protocol_minor", "6a")), IgnoreReason::invalid_number},
      {"port 0", peer(good_txt(), {ip("10.213.0.12")}, 0), IgnoreReason::no_usable_address},
      {"only public addresses", peer(good_txt(), {ip("8.8.8.8"), ip("2001:db8::1")}), IgnoreReason::no_usable_address},
      // The id check comes before the protocol check, the protocol check before the address check.
      {"bad id and major 2", peer(with(with(good_txt(), "discovery_id", "x"), "protocol_major", "2")), IgnoreReason::invalid_id},
      {"major 2 on loopback", peer(with(good_txt(), "protocol_major", "2"), {ip("127.0.0.1")}), IgnoreReason::protocol_mismatch},
  };
  for (const auto& c : cases) {
    auto d = check(c.service);
    ASSERT_FALSE(d.has_value()) << c.what;
    EXPECT_EQ(d.error(), c.reason) << c.what;
  }
}

TEST(Announcement, OwnAddressCheckFallsBackToLoopbackWhenInterfacesAreUnknown) {
  EXPECT_TRUE(check(peer(good_txt(), {ip("10.213.0.11")}), std::nullopt).has_value());
  EXPECT_FALSE(check(peer(good_txt(), {ip("127.0.0.2")}), std::nullopt).has_value());
}

TEST(Announcement, NumbersAndFlags) {
  EXPECT_TRUE(check(peer(with(good_txt(), "protocol_major", "+1"))).has_value());
  EXPECT_EQ(check(peer(with(good_txt(), "protocol_minor", "7")))->protocol_version, "1.7");
  EXPECT_EQ(check(peer(with(good_txt(), "protocol_minor", "+007")))->protocol_version, "1.7");

  struct Flag {
    std::optional<std::optional<std::string>> value;  // outer nothing: key missing
    bool allow_flash;
  };
  for (const Flag& f : std::vector<Flag>{{std::nullopt, true},
                                         {std::optional<std::string>("yes"), true},
                                         {std::optional<std::string>(std::nullopt), true},
                                         {std::optional<std::string>("0"), false},
                                         {std::optional<std::string>("false"), false},
                                         {std::optional<std::string>("FALSE"), true}}) {
    auto txt = f.value ? with(good_txt(), "allow_flash", *f.value) : without(good_txt(), "allow_flash");
    EXPECT_EQ(check(peer(txt))->allow_flash, f.allow_flash);
  }
  EXPECT_FALSE(check(peer(with(good_txt(), "pairing_ready", "TRUE")))->pairing_ready);
  EXPECT_TRUE(check(peer(with(good_txt(), "pairing_ready", "1")))->pairing_ready);
  EXPECT_FALSE(check(peer(without(good_txt(), "pairing_ready")))->pairing_ready);
  EXPECT_EQ(check(peer(with(good_txt(), "platform", "Windows")))->platform, "unknown");
  EXPECT_EQ(check(peer(with(good_txt(), "platform", "macos")))->platform, "macos");
  EXPECT_EQ(check(peer(with(good_txt(), "platform", "linux")))->platform, "linux");
  EXPECT_EQ(check(peer(with(good_txt(), "platform", "Linux")))->platform, "unknown");
  EXPECT_EQ(check(peer(without(good_txt(), "platform")))->platform, "unknown");
}

TEST(Announcement, TxtKeysIgnoreCaseAndBadUtf8ReadsEmpty) {
  auto txt = good_txt();
  txt[0].key = "Discovery_ID";
  EXPECT_TRUE(check(peer(txt)).has_value());
  auto bad = with(good_txt(), "device_name", std::string("\xff\xfe"));
  EXPECT_EQ(check(peer(bad))->name, "Danvelo Device cdef");
}

TEST(Announcement, NamesAndOptionalIdentityFields) {
  auto blank = with(with(with(good_txt(), "device_name", "   "), "device_id", " "), "device_code", std::nullopt);
  auto d = check(peer(blank));
  EXPECT_EQ(d->name, "Danvelo Device cdef");
  EXPECT_FALSE(d->device_id.has_value());
  EXPECT_FALSE(d->device_code.has_value());
  auto json = to_json(*d);
  EXPECT_FALSE(json.contains("deviceId"));
  EXPECT_FALSE(json.contains("deviceCode"));
  EXPECT_EQ(check(peer(without(good_txt(), "device_name")), std::vector<asio::ip::address>{}, false)->name,
            "Danvelo 设备 cdef");
  // Bidirectional controls are dropped from a peer's name; a name of nothing else falls back.
  EXPECT_EQ(check(peer(with(good_txt(), "device_name", "Desk \u202Eexe.doc")))->name, "Desk exe.doc");
  EXPECT_EQ(check(peer(with(good_txt(), "device_name", "\u202E\u2066")))->name, "Danvelo Device cdef");
}

TEST(Announcement, FallbackNameSuffix) {
  struct Case {
    std::string id;
    std::string suffix;
  };
  for (const auto& c : std::vector<Case>{{kPeerId, "cdef"},
                                         {"abcd", "abcd"},
                                         {"ab", "ab"},
                                         {"disc-xy", "xy"},
                                         {"other-id-9876", "9876"},
                                         {"disc-\xc3\xa9\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9"},
                                         {"disc-a\xe2\x82\xac", "a\xe2\x82\xac"},
                                         {"disc-ab\xe2\x82\xac", "b\xe2\x82\xac"},
                                         // The last four bytes would start inside the first "€".
                                         {"disc-\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac"}}) {
    EXPECT_EQ(fallback_device_name(c.id, true), "Danvelo Device " + c.suffix) << c.id;
  }
}

TEST(Announcement, UsableEndpoints) {
  EXPECT_EQ(usable_endpoints({ip("fe80::1"), ip("192.168.1.20")}, 24816),
            (std::vector<std::string>{"192.168.1.20:24816", "[fe80::1]:24816"}));
  EXPECT_EQ(usable_endpoints({ip("10.0.0.2"), ip("10.0.0.10"), ip("10.0.0.2"), ip("172.32.0.1"), ip("172.31.0.1"),
                              ip("100.64.0.1"), ip("100.128.0.1"), ip("198.19.0.1"), ip("169.254.3.4"),
                              ip("fd00::5"), ip("fe80::1%1"), ip("2001:db8::1"), ip("::1"), ip("1.1.1.1")},
                             7),
            (std::vector<std::string>{"10.0.0.10:7", "10.0.0.2:7", "100.64.0.1:7", "169.254.3.4:7", "172.31.0.1:7",
                                      "198.19.0.1:7", "[::1]:7", "[fd00::5]:7", "[fe80::1]:7"}));
}

TEST(Announcement, ScanReportJsonKeepsNullError) {
  ScanReport r;
  r.scanned_at_millis = 5;
  r.discovery_ready = true;
  EXPECT_EQ(base::json::dump_compact(to_json(r)),
            R"({"devices":[],"scannedAtMillis":5,"discoveryReady":true,"lastError":null,"ignoredAnnouncements":0})");
  auto d = check(peer(good_txt()));
  EXPECT_EQ(base::json::dump_compact(to_json(*d)),
            R"({"id":"disc-0123456789abcdef0123456789abcdef","name":"Office PC","address":"10.213.0.12:24816",)"
            R"("addresses":["10.213.0.12:24816"],"port":24816,"protocolVersion":"1.6","platform":"windows",)"
            R"("pairingReady":true,"paired":false,"lastSeenMillis":1234,"deviceId":"kv-1","deviceCode":"123456789",)"
            R"("allowFlash":true})");
}
