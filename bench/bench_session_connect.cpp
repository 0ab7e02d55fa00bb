// Two hosts in network namespaces (A in dvh1, B in dvh2), each danvelo-testhost in network
// mode: the connect command on A until both sides show the session authenticated, p50/p99 over
// N runs, beside a bare QUIC handshake from A's namespace to B's in the same run (alternating,
// so both see the same load). Target: under 10 ms at p50. The end of a connect is the arrival of
// each host's first status event that shows the session authenticated, read from the bridges'
// event streams; the figure includes the command's own round trip through A's bridge. A second
// figure polls both bridges' status instead (a request per look), and the program's own share is
// read from the two logs.
// Usage: scripts/netns --hosts 2 bench_session_connect [--runs N]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "support/netns_host.h"
#include "transport/transport_endpoint.h"
#include "bench_stats.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono;

using danvelo::bench::percentile;

namespace {

double ms(nanoseconds d) { return duration<double, std::milli>(d).count(); }

// One QUIC handshake to `server`, accepted there and closed by both sides.
base::Task<bool> bare_handshake(std::shared_ptr<net::quic::Endpoint> server, std::shared_ptr<net::quic::Endpoint> client,
                                std::string address) {
  auto ex = co_await asio::this_coro::executor;
  auto accepted = base::spawn(ex, [](std::shared_ptr<net::quic::Endpoint> s) -> base::Task<std::shared_ptr<net::quic::Connection>> {
    auto in = co_await s->accept();
    if (!in) co_return nullptr;
    auto conn = co_await in->accept();
    co_return conn ? *conn : nullptr;
  }(server));
  auto conn = co_await client->connect(address, std::string(transport::kTransportServerName));
  auto done = co_await accepted.join();
  if (conn) (*conn)->close(0, "bench");
  if (done && *done) (**done).close(0, "bench");
  co_return conn.has_value() && done && *done != nullptr;
}

// Milliseconds of the day of each log line that contains `needle` ("[YYYY/MM/DD HH:MM:SS.mmm] ...").
std::vector<double> stamps(const std::string& log, const std::string& needle) {
  std::vector<double> out;
  size_t at = 0;
  while ((at = log.find(needle, at)) != std::string::npos) {
    size_t line = log.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int h = 0, m = 0, sec = 0, milli = 0;
    if (std::sscanf(log.c_str() + line, "[%*d/%*d/%*d %d:%d:%d.%d]", &h, &m, &sec, &milli) == 4)
      out.push_back(((h * 60.0 + m) * 60.0 + sec) * 1000.0 + milli);
    at += needle.size();
  }
  return out;
}

// Reads one host's event stream on a thread in its namespace and keeps the arrival time of each
// transport status event that shows an authenticated session.
class AuthenticatedEvents {
 public:
  explicit AuthenticatedEvents(const NetnsHost& host) : client_("127.0.0.1", host.port()) {
    client_.set_read_timeout(60, 0);
    const std::string path = "/events?token=" + host.token();
    thread_ = std::thread([this, netns = host.netns(), path] {
      in_netns(netns, [&] {
        std::string buffer;
        client_.Get(path.c_str(), [&](const char* data, size_t n) {
          buffer.append(data, n);
          for (size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) frame(buffer.substr(0, end));
          return !stopping_.load();
        });
        return 0;
      });
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
  }
  ~AuthenticatedEvents() {
    stopping_ = true;
    client_.stop();
    thread_.join();
  }
  // Waits until the stream is connected.
  bool wait_connected(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connected_ || ended_; }) && connected_;
  }
  // The first authenticated event at or after `since`, waiting up to `limit` for it.
  std::optional<steady_clock::time_point> first_since(steady_clock::time_point since, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    auto found = [&]() -> std::optional<steady_clock::time_point> {
      for (auto t : times_)
        if (t >= since) return t;
      return std::nullopt;
    };
    changed_.wait_for(lock, limit, [&] { return found() || ended_; });
    return found();
  }

 private:
  void frame(const std::string& chunk) {
    auto now = steady_clock::now();
    if (chunk.starts_with(": connected")) {
      std::lock_guard lock(mutex_);
      connected_ = true;
      changed_.notify_all();
      return;
    }
    if (chunk.find("event: transport-status-changed\n") == std::string::npos) return;
    size_t data = chunk.find("data: ");
    if (data == std::string::npos) return;
    auto status = base::json::parse_strict(chunk.substr(data + 6));
    if (!status || !status->is_object() || !status->contains("sessions")) return;
    bool authenticated = false;
    for (const auto& s : (*status)["sessions"]) authenticated = authenticated || text(s, "state") == "authenticated";
    if (!authenticated) return;
    std::lock_guard lock(mutex_);
    times_.push_back(now);
    changed_.notify_all();
  }

  httplib::Client client_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<steady_clock::time_point> times_;
  bool connected_ = false, ended_ = false;
  std::thread thread_;
};

// An endpoint whose socket lives in `netns`.
base::Result<transport::BuiltEndpoint> endpoint_in(const std::string& netns, base::Runtime& rt, const std::string& address) {
  return in_netns(netns, [&] { return transport::build_transport_endpoint(rt.executor(), {}, address, 0); });
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 50;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  auto hosts = netns_words("DANVELO_NETNS_HOSTS");
  auto addrs = netns_words("DANVELO_NETNS_ADDRS");
  if (hosts.size() < 2 || addrs.size() < 2) {
    std::fprintf(stderr, "run me inside scripts/netns --hosts 2\n");
    return 2;
  }
  ::setenv("DANVELO_TESTHOST", DANVELO_TESTHOST_DEFAULT, 0);
  auto root = std::filesystem::temp_directory_path() / ("danvelo-bench-connect-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::string why;
  auto a = NetnsHost::start({.netns = hosts[0], .data_dir = root / "a", .xvfb = false}, &why);
  auto b = a ? NetnsHost::start({.netns = hosts[1], .data_dir = root / "b", .xvfb = false}, &why) : nullptr;
  if (!a || !b) {
    std::fprintf(stderr, "host: %s\n", why.c_str());
    return 1;
  }
  auto paired = pair_hosts(*a, *b);
  if (!paired) {
    std::fprintf(stderr, "pairing: %s\n", paired.error().c_str());
    return 1;
  }

  base::Runtime rt(2);
  auto server = endpoint_in(hosts[1], rt, addrs[1]);
  // Bound to its address: a wildcard endpoint would look up its source address from the
  // runtime thread, which is outside the namespace.
  auto client = endpoint_in(hosts[0], rt, addrs[0]);
  if (!server || !client) {
    std::fprintf(stderr, "endpoint: %s\n", (server ? client.error() : server.error()).c_str());
    return 1;
  }
  const std::string server_address = addrs[1] + ":" + std::to_string(server->endpoint->local_port());

  AuthenticatedEvents a_events(*a), b_events(*b);
  if (!a_events.wait_connected(5s) || !b_events.wait_connected(5s)) {
    std::fprintf(stderr, "event streams did not connect\n");
    return 1;
  }

  std::vector<double> bare, connect, polled;
  int failures = 0;
  for (int i = 0; i < 2 * runs; ++i) {
    auto t0 = steady_clock::now();
    if (rt.block_on(bare_handshake(server->endpoint, client->endpoint, server_address))) {
      bare.push_back(ms(steady_clock::now() - t0));
    } else {
      ++failures;
    }

    // Connects alternate between watching the event streams and polling the status routes, so
    // that the polls' requests do not load the connects timed by events.
    const bool by_events = i % 2 == 0;
    t0 = steady_clock::now();
    auto started = a->invoke("connect_transport", Json{{"discoveryId", paired->b_discovery}});
    if (by_events) {
      auto at_a = started ? a_events.first_since(t0, 10s) : std::nullopt;
      auto at_b = started ? b_events.first_since(t0, 10s) : std::nullopt;
      if (at_a && at_b) {
        connect.push_back(ms(std::max(*at_a, *at_b) - t0));
      } else {
        ++failures;
      }
    } else {
      bool both = started && eventually([&] { return !sessions_in(*a, "authenticated").empty() && !sessions_in(*b, "authenticated").empty(); },
                                        10s, 0ms);
      if (both) {
        polled.push_back(ms(steady_clock::now() - t0));
      } else {
        ++failures;
      }
    }
    eventually([&] { return !sessions_in(*a, "authenticated").empty(); }, 10s, 1ms);
    for (auto& s : sessions_in(*a, "authenticated")) (void)a->invoke("disconnect_transport", Json{{"sessionId", text(s, "sessionId")}});
    eventually([&] { return active_count(*a) == 0 && active_count(*b) == 0; }, 10s, 1ms);
  }
  const std::string a_log = a->app_log(), b_log = b->app_log();
  // The hosts' stop ends their event streams.
  a.reset();
  b.reset();
  if (!std::getenv("BENCH_KEEP")) std::filesystem::remove_all(root);
  // The program's own share, from its log (whole milliseconds): A's connect request to the later
  // of the two sides' authenticated lines, run by run.
  std::vector<double> logged;
  {
    auto requested = stamps(a_log, "connect requested discovery_id=");
    auto a_auth = stamps(a_log, "state=Authenticating->Authenticated");
    auto b_auth = stamps(b_log, "state=Authenticating->Authenticated");
    for (size_t i = 0; i < requested.size() && i < a_auth.size() && i < b_auth.size(); ++i)
      logged.push_back(std::max(a_auth[i], b_auth[i]) - requested[i]);
  }
  if (bare.empty() || connect.empty() || polled.empty()) {
    std::fprintf(stderr, "no successful runs\n");
    return 1;
  }
  std::printf("%s -> %s, %d connects timed each way, %zu bare handshakes (%d failed)\n", hosts[0].c_str(), hosts[1].c_str(), runs,
              bare.size(), failures);
  std::printf("  bare QUIC handshake                          p50 %7.3f ms  p99 %7.3f ms\n", percentile(bare, 0.5),
              percentile(bare, 0.99));
  std::printf("  connect_transport to authenticated on both   p50 %7.3f ms  p99 %7.3f ms  (target p50 < 10 ms; status events, %zu runs)\n",
              percentile(connect, 0.5), percentile(connect, 0.99), connect.size());
  std::printf("  the same, seen by polling both bridges       p50 %7.3f ms  p99 %7.3f ms  (%zu runs)\n", percentile(polled, 0.5),
              percentile(polled, 0.99), polled.size());
  if (!logged.empty())
    std::printf("  of which in the program (its log, whole ms)  p50 %7.3f ms  p99 %7.3f ms\n", percentile(logged, 0.5),
                percentile(logged, 0.99));
  return 0;
}
