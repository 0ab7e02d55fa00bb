// Three computers: A in dvh1 and B in dvh2 are paired; H in dvh3 is a host on the same network
// that is not paired. While H keeps a dozen QUIC attempts open against each of them, completing
// every handshake it can and never proving anything, A and B connect both ways as usual. Then H
// floods A's transfer endpoint: having no peer session it gets no handshake, and A's memory
// stays where it was. And H with twenty addresses, more than A's budget of unproven attempts,
// cannot keep B from dialling A, nor with thirty when it announces B's device id and churns.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "net/quic/quic.h"
#include "support/netns_host.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

// A host that is not paired: from its own namespace it keeps `concurrent` attempts open against
// each target, holds every connection whose handshake completes without sending anything on it,
// and dials again as soon as an attempt ends, until stopped or `max_attempts` were made.
class Flooder {
 public:
  // From each of `addresses` (all on `netns`); after a held connection ends, waits `pause` before
  // dialling again.
  Flooder(const std::string& netns, const std::vector<std::string>& addresses, const std::string& alpn, std::string server_name,
          const std::vector<std::string>& targets, size_t concurrent, size_t max_attempts,
          std::chrono::milliseconds pause = std::chrono::milliseconds(0))
      : shared_(std::make_shared<Shared>()) {
    shared_->max_attempts = max_attempts;
    shared_->pause = pause;
    for (const auto& address : addresses) {
      auto made = in_netns(netns, [&]() -> base::Result<std::shared_ptr<net::quic::Endpoint>> {
        net::quic::EndpointConfig c;
        c.bind_address = address;  // the dial's source-address probe would run outside the namespace
        c.alpn = alpn;
        c.certificate_name = "flood.test";
        c.socket_buffer_bytes = 1 << 20;
        auto e = net::quic::make_endpoint(rt_.executor(), c);
        if (!e) return base::fail(e.error().text);
        return *e;
      });
      if (!made) {
        error_ = made.error();
        return;
      }
      endpoints_.push_back(*made);
    }
    for (const auto& endpoint : endpoints_)
      for (const auto& target : targets)
        for (size_t i = 0; i < concurrent; ++i) {
          shared_->running.fetch_add(1);
          asio::co_spawn(rt_.executor(), dial_loop(endpoint, target, server_name, shared_), asio::detached);
        }
  }
  Flooder(const std::string& netns, const std::string& address, const std::string& alpn, std::string server_name,
          const std::vector<std::string>& targets, size_t concurrent, size_t max_attempts)
      : Flooder(netns, std::vector<std::string>{address}, alpn, std::move(server_name), targets, concurrent, max_attempts) {}
  ~Flooder() { stop(); }
  const std::string& error() const { return error_; }
  size_t attempts() const { return shared_->attempts.load(); }
  size_t handshakes() const { return shared_->handshakes.load(); }
  void stop() {
    shared_->stop.store(true);
    for (auto& e : endpoints_) e->close();
    eventually([&] { return shared_->running.load() == 0; }, 15s, 10ms);
  }

 private:
  struct Shared {
    size_t max_attempts = 0;
    std::chrono::milliseconds pause{0};
    std::atomic<bool> stop{false};
    std::atomic<size_t> attempts{0}, handshakes{0}, running{0};
  };

  static base::Task<void> dial_loop(std::shared_ptr<net::quic::Endpoint> endpoint, std::string target, std::string name,
                                    std::shared_ptr<Shared> s) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (!s->stop.load() && s->attempts.fetch_add(1) < s->max_attempts) {
      auto connected = co_await endpoint->connect(target, name);
      if (connected) {
        s->handshakes.fetch_add(1);
        (void)co_await (*connected)->closed();  // silent until the victim gives up on it
        if (s->pause.count() > 0) {
          pause.expires_after(s->pause);
          (void)co_await pause.async_wait(base::as_tuple_task);
        }
        continue;
      }
      pause.expires_after(20ms);
      (void)co_await pause.async_wait(base::as_tuple_task);
    }
    s->running.fetch_sub(1);
  }

  base::Runtime rt_{2};
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<net::quic::Endpoint>> endpoints_;
  std::string error_;
};

// Resident memory of a process in bytes; zero when unreadable.
size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Incoming records still being set up whose address is `ip`, in one snapshot of the sessions.
size_t unproven_from(const std::vector<Json>& snapshot, const std::string& ip) {
  size_t n = 0;
  for (const auto& s : snapshot)
    if (text(s, "direction") == "incoming" && (text(s, "state") == "connecting" || text(s, "state") == "authenticating") &&
        text(s, "remoteAddress").rfind(ip + ":", 0) == 0)
      ++n;
  return n;
}
size_t unproven_from(const NetnsHost& h, const std::string& ip) { return unproven_from(sessions(h), ip); }

// A discovery host on `netns` announcing `device` as "Mallory" under a discovery id made of the
// byte `fill`. It answers commands on its standard input and ends with it: a pipe kept open
// until it is stopped.
class Announcer {
 public:
  Announcer(const std::string& netns, const char* program, const std::string& device, const char* fill,
            const std::filesystem::path& dir) {
    int commands[2] = {-1, -1};
    if (::pipe2(commands, O_CLOEXEC) != 0) return;
    const int read_end = ::fcntl(commands[0], F_DUPFD_CLOEXEC, 10);  // the child's fd 3 must be a copy of it
    ::close(commands[0]);
    write_end_ = commands[1];
    if (read_end < 10) return;
    process_ = std::make_unique<NetnsProcess>(
        netns, std::vector<std::string>{"sh", "-c", "exec \"$0\" \"$@\" <&3", program, "Mallory", device, "999888777", fill},
        std::vector<std::string>{}, dir / ("mallory" + std::string(fill) + ".out"), dir / ("mallory" + std::string(fill) + ".err"), false,
        read_end);
    ::close(read_end);
  }
  ~Announcer() { stop(); }
  bool started() const { return process_ != nullptr; }
  void stop() {
    if (process_) process_->stop(5s);
    process_.reset();
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
  }

 private:
  std::unique_ptr<NetnsProcess> process_;
  int write_end_ = -1;
};

// Whether `h` lists an announcement named "Mallory" of `device` with at least `addresses` addresses.
bool lists_copy(const NetnsHost& h, const std::string& device, size_t addresses = 1) {
  auto report = h.invoke("scan_lan");
  if (!report || !report->contains("devices")) return false;
  for (const auto& d : (*report)["devices"])
    if (text(d, "name") == "Mallory" && text(d, "deviceId") == device && d["addresses"].size() >= addresses) return true;
  return false;
}

class FloodedComputers : public ::testing::Test {
 protected:
  void SetUp() override {
    hosts_ = netns_words("DANVELO_NETNS_HOSTS");
    addrs_ = netns_words("DANVELO_NETNS_ADDRS");
    ASSERT_GE(hosts_.size(), 3u) << "run me inside scripts/netns --hosts 3";
    ASSERT_EQ(addrs_.size(), hosts_.size());
    root_ = unique_run_folder("danvelo-e2e-flood-");
    std::filesystem::remove_all(root_);
    std::string why;
    a_ = NetnsHost::start({.netns = hosts_[0], .data_dir = root_ / "a"}, &why);
    ASSERT_TRUE(a_) << why;
    b_ = NetnsHost::start({.netns = hosts_[1], .data_dir = root_ / "b"}, &why);
    ASSERT_TRUE(b_) << why;
  }
  void TearDown() override {
    if (HasFailure()) {
      if (a_) std::cerr << a_->log_tail() << "\n";
      if (b_) std::cerr << b_->log_tail() << "\n";
    }
    for (auto* host : {&a_, &b_}) {
      if (!*host) continue;
      EXPECT_EQ((*host)->end_with(SIGTERM), "exit 0") << (*host)->netns();
      EXPECT_EQ((*host)->exit_drain_failure(), "") << (*host)->netns();
    }
    a_.reset();
    b_.reset();
    if (!HasFailure()) std::filesystem::remove_all(root_);
  }

  // The announcer program (a discovery host) and A and B paired.
  void pair_beside_an_announcer(const char*& announcer, std::optional<PairedHosts>& paired) {
    announcer = std::getenv("DISCOVERY_HOST");
    ASSERT_TRUE(announcer) << "DISCOVERY_HOST is not set";
    auto done = pair_hosts(*a_, *b_);
    ASSERT_TRUE(done) << done.error();
    paired = *done;
  }

  std::vector<std::string> hosts_, addrs_;
  std::filesystem::path root_;
  std::unique_ptr<NetnsHost> a_, b_;
};

TEST_F(FloodedComputers, PairedComputersConnectBothWaysWhileAnUnpairedHostFloods) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  const std::string attacker = addrs_[2];

  {
    Flooder flood(hosts_[2], attacker, "danvelo-transport/1", "danvelo.local", {addrs_[0] + ":24816", addrs_[1] + ":24816"}, 12, 20'000);
    ASSERT_TRUE(flood.error().empty()) << flood.error();
    ASSERT_TRUE(eventually([&] { return flood.handshakes() >= 2 && flood.attempts() >= 48; }, 10s)) << "the flood did not start: " << flood.attempts() << " attempts, " << flood.handshakes() << " handshakes";
    std::this_thread::sleep_for(1s);

    // A dials B, then B dials A, each within the usual limits.
    auto connected = connect_paired(a, b, *paired);
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_LE(unproven_from(a, attacker), 1u);
    EXPECT_LE(unproven_from(b, attacker), 1u);
    const std::string session = text(sessions_in(a, "authenticated")[0], "sessionId");
    ASSERT_TRUE(a.invoke("disconnect_transport", Json{{"sessionId", session}}));
    ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").empty() && sessions_in(b, "authenticated").empty(); }, 10s));
    auto back = b.invoke("connect_transport", Json{{"discoveryId", paired->a_discovery}});
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 10s))
        << "B's dial did not authenticate during the flood";
    EXPECT_EQ(text(sessions_in(b, "authenticated")[0], "direction"), "outgoing");
    const size_t attempts = flood.attempts();
    EXPECT_TRUE(eventually([&] { return flood.attempts() > attempts + 10; }, 10s)) << "the flood stopped early";
  }

  // The transfer endpoint takes no handshake from a host without a peer session, however often.
  const size_t before = resident_bytes(a.process().pid());
  ASSERT_GT(before, 0u);
  {
    Flooder flood(hosts_[2], addrs_[2], "danvelo-transfer/1", "danvelo.transfer", {addrs_[0] + ":24817"}, 16, 800);
    ASSERT_TRUE(flood.error().empty()) << flood.error();
    ASSERT_TRUE(eventually([&] { return flood.attempts() >= 800; }, 60s)) << flood.attempts() << " attempts";
    EXPECT_EQ(flood.handshakes(), 0u);
  }
  const size_t after = resident_bytes(a.process().pid());
  EXPECT_LT(after, before + 16 * 1024 * 1024) << "A grew from " << before << " to " << after << " bytes";
  EXPECT_EQ(sessions_in(a, "authenticated").size(), 1u) << "the peer session survived";
}

// An unpaired host with twenty addresses on the network holds a silent attempt from each against
// A, more than A's budget of unproven attempts, and dials again soon after one ends. B, paired
// with A, dials A meanwhile: its own announcement names its address, so it authenticates as fast
// as without the flood, well before any held attempt reaches its 5 s limit.
TEST_F(FloodedComputers, APairedPeerGetsThroughTwentySilentAddresses) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  auto paired = pair_hosts(a, b);
  ASSERT_TRUE(paired) << paired.error();
  std::vector<std::string> sources;
  for (int i = 0; i < 20; ++i) {
    sources.push_back("10.213.0." + std::to_string(100 + i));
    const std::string cmd = "ip -n " + hosts_[2] + " addr add " + sources.back() + "/24 dev eth0";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // One snapshot for all addresses: attempts are evicted and replaced between separate ones.
  auto unproven_on_a = [&] {
    const auto snapshot = sessions(a);
    size_t n = 0;
    for (const auto& source : sources) n += unproven_from(snapshot, source);
    return n;
  };

  Flooder flood(hosts_[2], sources, "danvelo-transport/1", "danvelo.local", {addrs_[0] + ":24816"}, 1, 1'000'000, 100ms);
  ASSERT_TRUE(flood.error().empty()) << flood.error();
  ASSERT_TRUE(eventually([&] { return unproven_on_a() >= 16 && flood.handshakes() >= 20; }, 20s))
      << "the silent attempts did not fill A's budget: " << unproven_on_a() << " held, " << flood.handshakes() << " handshakes";

  const auto dialled = std::chrono::steady_clock::now();
  const size_t b_log = b.app_log().size();
  auto connected = b.invoke("connect_transport", Json{{"discoveryId", paired->a_discovery}});
  ASSERT_TRUE(connected) << connected.error();
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 10s))
      << "B's dial did not authenticate while twenty addresses held A's budget";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - dialled);
  std::printf("B authenticated %lld ms after its dial\n", static_cast<long long>(took.count()));
  // B's first attempt is the one that got through: it was neither evicted nor retried.
  const std::string since = b.app_log().substr(b_log);
  EXPECT_EQ(since.find("event=session_retry"), std::string::npos) << "B's first attempt was kept out";
  EXPECT_EQ(since.find("event=outgoing_address_failed"), std::string::npos) << "B's first attempt was kept out";
  EXPECT_EQ(text(sessions_in(a, "authenticated")[0], "direction"), "incoming");
  EXPECT_LE(unproven_on_a(), 48u);
  for (const auto& source : sources) EXPECT_LE(unproven_from(a, source), 1u) << source;
  const size_t handshakes = flood.handshakes();
  EXPECT_TRUE(eventually([&] { return flood.handshakes() > handshakes; }, 10s)) << "the flood stopped early";
}

// An unpaired host M with seventy addresses, more than A's QUIC endpoint holds attempts from,
// announces B's device id under a discovery id of its own (its announcement names its addresses)
// and churns unproven attempts against A from each. B then moves to an address A has never seen it at and dials A: once with its
// announcements reaching A, once with its multicast dropped. Each time B authenticates on its
// first attempt and A never evicts it, and A's log grows by at most about 10 KiB a second.
TEST_F(FloodedComputers, ACopiedDeviceIdDoesNotKeepAPairedComputerOut) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  const char* announcer = nullptr;
  std::optional<PairedHosts> paired;
  ASSERT_NO_FATAL_FAILURE(pair_beside_an_announcer(announcer, paired));
  // A has reached B at its own discovery id, so B's own announcement counts once it names B.
  auto first = connect_paired(a, b, *paired);
  ASSERT_TRUE(first) << first.error();
  const std::string first_session = text(sessions_in(a, "authenticated")[0], "sessionId");
  ASSERT_TRUE(a.invoke("disconnect_transport", Json{{"sessionId", first_session}}));
  ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").empty() && sessions_in(b, "authenticated").empty(); }, 10s));

  auto sh = [](const std::string& cmd) { return std::system(cmd.c_str()) == 0; };
  std::vector<std::string> sources;
  for (int i = 0; i < 70; ++i) {
    sources.push_back("10.213.0." + std::to_string(130 + i));
    ASSERT_TRUE(sh("ip -n " + hosts_[2] + " addr add " + sources.back() + "/24 dev eth0")) << sources.back();
  }
  Announcer mallory(hosts_[2], announcer, paired->b_device, "00", root_);
  ASSERT_TRUE(mallory.started());
  ASSERT_TRUE(eventually([&] { return lists_copy(a, paired->b_device, 30); }, 30s))
      << "A does not list M's announcement of B's device id with M's addresses";

  Flooder flood(hosts_[2], sources, "danvelo-transport/1", "danvelo.local", {addrs_[0] + ":24816"}, 2, 10'000'000);
  ASSERT_TRUE(flood.error().empty()) << flood.error();
  // Every address has had an attempt end unproven, and they keep coming.
  ASSERT_TRUE(eventually([&] { return flood.handshakes() >= 3 * sources.size(); }, 60s))
      << "the flood did not churn: " << flood.handshakes() << " handshakes";

  // The log under the churn, in bytes a second.
  {
    const size_t before = a.app_log().size();
    const auto since = std::chrono::steady_clock::now();
    const size_t handshakes = flood.handshakes();
    std::this_thread::sleep_for(10s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    const size_t grown = a.app_log().size() - before;
    EXPECT_GT(flood.handshakes(), handshakes + 100) << "the churn went on";
    EXPECT_LE(static_cast<double>(grown) / seconds, 10.0 * 1024) << grown << " bytes in " << seconds << " s";
    std::cout << "A's log grew " << grown << " bytes in " << seconds << " s during " << flood.handshakes() - handshakes
              << " handshakes\n";
    EXPECT_NE(a.app_log().find("event=log_lines_held_back count="), std::string::npos);
  }

  struct Run {
    const char* name;
    std::string address;
    bool drop_multicast;
  };
  for (const Run& run : {Run{"announcements reach A", "10.213.0.201", false}, Run{"B's multicast dropped", "10.213.0.202", true}}) {
    SCOPED_TRACE(run.name);
    if (run.drop_multicast) {
      const std::string nft = "ip netns exec " + hosts_[1] + " nft ";
      ASSERT_TRUE(sh(nft + "add table inet dvdrop && " + nft + "'add chain inet dvdrop out { type filter hook output priority 0; }' && " +
                     nft + "add rule inet dvdrop out udp dport 5353 drop"));
    }
    // B moves: its dials to A now leave from an address A has never seen.
    ASSERT_TRUE(sh("ip -n " + hosts_[1] + " addr add " + run.address + "/24 dev eth0"));
    ASSERT_TRUE(sh("ip -n " + hosts_[1] + " route replace " + addrs_[0] + "/32 dev eth0 src " + run.address));
    const size_t b_log = b.app_log().size();
    auto dialled = b.invoke("connect_transport", Json{{"discoveryId", paired->a_discovery}});
    ASSERT_TRUE(dialled) << dialled.error();
    ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, 30s))
        << "B did not authenticate from " << run.address << " during the churn";
    const Json in = sessions_in(a, "authenticated")[0];
    EXPECT_EQ(text(in, "direction"), "incoming");
    EXPECT_EQ(text(in, "remoteAddress").rfind(run.address + ":", 0), 0u) << text(in, "remoteAddress");
    const std::string since = b.app_log().substr(b_log);
    EXPECT_EQ(since.find("event=session_retry"), std::string::npos) << "B's first attempt was kept out";
    EXPECT_EQ(since.find("event=outgoing_address_failed"), std::string::npos) << "B's first attempt was kept out";
    for (const auto& s : sessions(a)) {
      if (text(s, "remoteAddress").rfind(run.address + ":", 0) == 0) {
        EXPECT_NE(text(s, "error"), "ERR_TRANSPORT_ATTEMPT_EVICTED");
      }
    }

    const std::string session = text(in, "sessionId");
    ASSERT_TRUE(a.invoke("disconnect_transport", Json{{"sessionId", session}}));
    ASSERT_TRUE(eventually([&] { return sessions_in(a, "authenticated").empty() && sessions_in(b, "authenticated").empty(); }, 10s));
    if (run.drop_multicast) {
      EXPECT_TRUE(sh("ip netns exec " + hosts_[1] + " nft delete table inet dvdrop"));
    }
  }
  const size_t handshakes = flood.handshakes();
  EXPECT_TRUE(eventually([&] { return flood.handshakes() > handshakes + 10; }, 10s)) << "the flood stopped early";
  flood.stop();
  mallory.stop();
}

// A and B place each other. An unpaired host announces copies of both device ids under discovery
// ids that sort first; then both computers start again (every start draws new discovery ids), so
// the only entries they were placed with are gone. Each dials the other at the address where it
// proved itself and at every announced one; the copies fail their identity proof and the pair is
// back.
TEST_F(FloodedComputers, CopiesOfBothDeviceIdsDoNotKeepAPlacedPairApartAfterBothRestart) {
  NetnsHost& a = *a_;
  NetnsHost& b = *b_;
  const char* announcer = nullptr;
  std::optional<PairedHosts> paired;
  ASSERT_NO_FATAL_FAILURE(pair_beside_an_announcer(announcer, paired));
  auto place = [](NetnsHost& on, const std::string& device, const std::string& discovery, const char* side) {
    Json slot{{"id", device}, {"name", "Peer"}, {"platform", "linux"}, {"deviceId", device}, {"discoveryId", discovery}};
    return on.invoke("save_placements", Json{{"placements", Json{{"slots", Json{{side, Json::array({slot})}}}}}}).has_value();
  };
  ASSERT_TRUE(place(a, paired->b_device, paired->b_discovery, "right"));
  ASSERT_TRUE(place(b, paired->a_device, paired->a_discovery, "left"));
  auto together = [&](std::chrono::milliseconds limit) {
    return eventually([&] { return sessions_in(a, "authenticated").size() == 1 && sessions_in(b, "authenticated").size() == 1; }, limit,
                      100ms);
  };
  ASSERT_TRUE(together(30s)) << "the placed pair did not connect";

  Announcer copy_of_b(hosts_[2], announcer, paired->b_device, "00", root_);
  Announcer copy_of_a(hosts_[2], announcer, paired->a_device, "01", root_);
  ASSERT_TRUE(copy_of_b.started() && copy_of_a.started());
  ASSERT_TRUE(eventually([&] { return lists_copy(a, paired->b_device) && lists_copy(b, paired->a_device); }, 30s))
      << "the copies are not listed";

  ASSERT_TRUE(a.restart());
  ASSERT_TRUE(b.restart());
  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(together(90s)) << "the copies kept the pair apart\nA: " << base::json::dump_compact(a.transport_status())
                             << "\nB: " << base::json::dump_compact(b.transport_status());
  std::cerr << "copied device ids, both restarted: back "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - restarted).count()
            << " ms after the restarts\n";
  EXPECT_EQ(text(sessions_in(a, "authenticated")[0], "remoteDeviceId"), paired->b_device);
  EXPECT_EQ(text(sessions_in(b, "authenticated")[0], "remoteDeviceId"), paired->a_device);
}

}  // namespace
