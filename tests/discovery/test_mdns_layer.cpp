#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "net/mdns/avahi_responder.h"
#include "net/mdns/mdns.h"
#include "net/mdns/unicast_probe.h"

using namespace danvelo;
using namespace danvelo::net::mdns;

namespace {

ServiceInfo good_info() {
  ServiceInfo info;
  info.service_type = "_danvelo._udp.local.";
  info.instance_name = "Danvelo-0123456789ab";
  info.host_name = "danvelo-0123456789ab.local.";
  info.port = 24816;
  info.txt = {{"discovery_id", "disc-1"}, {"device_name", "Büro"}};
  return info;
}

// A UDP socket on 127.0.0.1 that answers each query the way `reply` says, from its own thread.
class FakeResponder {
 public:
  enum class Mode { answer, silent, wrong_id, empty_answer };
  explicit FakeResponder(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FakeResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  // The count once at least `n` queries were read (the responder's thread may still be on its way
  // to a query already sent), or the count after a generous limit.
  int queries_once_at_least(int n) const {
    for (int i = 0; i < 10000 && queries_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return queries_;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 12) continue;
      ++queries_;
      if (mode_ == Mode::silent) continue;
      std::vector<uint8_t> reply(buf, buf + n);
      reply[2] = 0x84;  // response, authoritative
      reply[3] = 0;
      reply[7] = mode_ == Mode::empty_answer ? 0 : 1;  // the answer itself is not read by the probe
      if (mode_ == Mode::wrong_id) reply[1] ^= 0xff;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace

TEST(ServiceInfoCheck, RefusesWhatARecordCannotCarry) {
  EXPECT_TRUE(check_service_info(good_info()).has_value());
  EXPECT_EQ(good_info().full_name(), "Danvelo-0123456789ab._danvelo._udp.local.");

  struct Case {
    const char* what;
    std::function<void(ServiceInfo&)> change;
    bool ok;
  };
  std::vector<Case> cases = {
      {"empty instance", [](ServiceInfo& i) { i.instance_name.clear(); }, false},
      {"dotted instance", [](ServiceInfo& i) { i.instance_name = "a.b"; }, false},
      {"64-byte instance", [](ServiceInfo& i) { i.instance_name = std::string(64, 'a'); }, false},
      {"type without local", [](ServiceInfo& i) { i.service_type = "_danvelo._udp."; }, false},
      {"type without underscore", [](ServiceInfo& i) { i.service_type = "danvelo._udp.local."; }, false},
      {"host without local", [](ServiceInfo& i) { i.host_name = "danvelo"; }, false},
      {"empty key", [](ServiceInfo& i) { i.txt.push_back({"", "x"}); }, false},
      {"key with =", [](ServiceInfo& i) { i.txt.push_back({"a=b", "x"}); }, false},
      {"key with control", [](ServiceInfo& i) { i.txt.push_back({"a\nb", "x"}); }, false},
      {"key twice", [](ServiceInfo& i) { i.txt.push_back({"Device_Name", "x"}); }, false},
      {"item of 255 bytes", [](ServiceInfo& i) { i.txt.push_back({"k", std::string(253, 'v')}); }, true},
      {"item of 256 bytes", [](ServiceInfo& i) { i.txt.push_back({"k", std::string(254, 'v')}); }, false},
      {"empty value", [](ServiceInfo& i) { i.txt.push_back({"k", ""}); }, true},
  };
  for (const auto& c : cases) {
    ServiceInfo info = good_info();
    c.change(info);
    EXPECT_EQ(check_service_info(info).has_value(), c.ok) << c.what;
  }
  ServiceInfo too_long = good_info();
  too_long.txt.push_back({"k", std::string(254, 'v')});
  EXPECT_EQ(check_service_info(too_long).error(), "TXT item k has 256 bytes, more than 255");
}

TEST(AvahiTxt, PropertiesGoOnTheWireInTheirOrder) {
  const std::vector<std::pair<std::string, std::string>> txt = {{"discovery_id", "disc-1"}, {"device_name", "Büro"}, {"allow_flash", "true"}};
  const auto wire = announced_txt_bytes(txt);
  // Each item is a length byte and "key=value".
  std::vector<std::string> items;
  for (size_t i = 0; i < wire.size();) {
    const size_t n = wire[i];
    items.emplace_back(reinterpret_cast<const char*>(wire.data()) + i + 1, n);
    i += 1 + n;
  }
  EXPECT_EQ(items, (std::vector<std::string>{"discovery_id=disc-1", "device_name=Büro", "allow_flash=true"}));
  const auto read = parse_txt_bytes(wire);
  ASSERT_EQ(read.size(), 3u);
  EXPECT_EQ(read[0].key, "discovery_id");
  EXPECT_EQ(read[1].value, std::optional<std::string>("Büro"));
  EXPECT_EQ(read[2].key, "allow_flash");
}

TEST(ServiceInfoCheck, SplitsServiceTypes) {
  EXPECT_EQ(split_service_type("_danvelo._udp.local."), std::make_pair(std::string("_danvelo._udp"), std::string("local")));
  for (const char* bad : {"", "_danvelo._udp.local", "_danvelo.local.", "._udp.local.", "_a.b.local.", ".local."}) {
    EXPECT_FALSE(split_service_type(bad).has_value()) << bad;
  }
}

TEST(UnicastProbe, QueryPacket) {
  auto q = build_srv_query("A._x._udp.local.", 0x1234);
  ASSERT_TRUE(q.has_value());
  std::vector<uint8_t> expected = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0,  // header
                                   1, 'A', 2, '_', 'x', 4, '_', 'u', 'd', 'p', 5, 'l', 'o', 'c', 'a', 'l', 0,
                                   0, 33, 0, 1};
  EXPECT_EQ(*q, expected);
  // Escaped dots and decimal escapes stay inside one label.
  auto escaped = build_srv_query("a\\.b\\032c._x._udp.local.", 1);
  ASSERT_TRUE(escaped.has_value());
  EXPECT_EQ(std::string(escaped->begin() + 13, escaped->begin() + 18), "a.b c");
  EXPECT_EQ((*escaped)[12], 5);
  for (const char* bad : {"", "a..b", "a\\", "a\\25", "a\\999.b", ".a"}) {
    EXPECT_FALSE(build_srv_query(bad, 1).has_value()) << bad;
  }
  EXPECT_FALSE(build_srv_query(std::string(64, 'a') + ".local.", 1).has_value());
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_FALSE(build_srv_query(long_name, 1).has_value());
}

TEST(UnicastProbe, AnswerRecognition) {
  std::vector<uint8_t> r = {0x12, 0x34, 0x84, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};
  EXPECT_TRUE(is_answer_to(r, 0x1234));
  EXPECT_FALSE(is_answer_to(r, 0x1235));
  EXPECT_FALSE(is_answer_to(std::span<const uint8_t>(r.data(), 11), 0x1234));
  auto query = r;
  query[2] = 0;
  EXPECT_FALSE(is_answer_to(query, 0x1234));
  auto no_answer = r;
  no_answer[7] = 0;
  EXPECT_FALSE(is_answer_to(no_answer, 0x1234));
  auto error = r;
  error[3] = 3;  // NXDOMAIN
  EXPECT_FALSE(is_answer_to(error, 0x1234));
}

TEST(UnicastProbe, AnswersSilenceAndWrongReplies) {
  const auto loopback = std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  const auto timeout = std::chrono::milliseconds(300);
  {
    FakeResponder fake(FakeResponder::Mode::answer);
    EXPECT_TRUE(probe_instance("A._x._udp.local.", loopback, timeout, fake.port()).has_value());
  }
  for (auto mode : {FakeResponder::Mode::silent, FakeResponder::Mode::wrong_id, FakeResponder::Mode::empty_answer}) {
    FakeResponder fake(mode);
    auto start = std::chrono::steady_clock::now();
    auto result = probe_instance("A._x._udp.local.", loopback, timeout, fake.port());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(result.error(), "no answer");
    EXPECT_GE(took, timeout);
    EXPECT_EQ(fake.queries_once_at_least(2), 2);  // sent again halfway
  }
  EXPECT_EQ(probe_instance("A._x._udp.local.", {}, timeout).error(), "no address to ask");
}

TEST(AvahiResponder, RefusesToRunUnderTheTestRunnerOutsideATestNamespace) {
  ::setenv("DANVELO_TESTDATA_DIR", "/nonexistent", 0);
  ::unsetenv("DANVELO_NETNS_INNER");
  auto responder = create_avahi_responder(ResponderOptions{"danvelo-test"});
  ASSERT_FALSE(responder.has_value());
  EXPECT_EQ(responder.error(), "multicast DNS is off in tests outside a test network namespace");
}

TEST(AvahiResponder, CoreSymbolsStayPrivateToTheProgram) {
  // The core is linked in (the test above calls it) but exports nothing, so a client library
  // loaded later (GTK's print backend loads libavahi-client) keeps its own same-named functions.
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "avahi_server_new"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "avahi_entry_group_free"), nullptr);
  void* client = dlopen("libavahi-client.so.3", RTLD_NOW | RTLD_GLOBAL);
  if (!client) GTEST_SKIP() << "libavahi-client is not installed";
  void* fn = dlsym(client, "avahi_entry_group_free");
  ASSERT_NE(fn, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(fn, &info), 0);
  EXPECT_NE(std::string(info.dli_fname).find("libavahi-client"), std::string::npos) << info.dli_fname;
  dlclose(client);
}
