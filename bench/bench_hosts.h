#pragma once
// Two test hosts for the benchmarks that run inside `scripts/netns --hosts 2`: A and B in the first
// two namespaces, each on its own Xvfb, their data in a fresh folder under the temporary folder.
// Needs the DANVELO_TESTHOST_DEFAULT and DANVELO_XI_RECORD_DEFAULT definitions that
// danvelo_netns_host_bench gives.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/netns_host.h"

namespace danvelo::bench {

struct TwoHosts {
  std::unique_ptr<testing::NetnsHost> a, b;
  std::vector<std::string> netns;  // every test namespace's name, A's and B's first
  std::filesystem::path root;      // the hosts' data folders' parent
};

// A and B started (displays from `display_a` and `display_b`); none, said on standard error,
// when there are fewer than two namespaces or a host did not start.
inline std::optional<TwoHosts> start_two_hosts(const std::string& name, int display_a, int display_b) {
  if (!std::getenv("DANVELO_TESTHOST")) ::setenv("DANVELO_TESTHOST", DANVELO_TESTHOST_DEFAULT, 1);
  if (!std::getenv("DANVELO_XI_RECORD")) ::setenv("DANVELO_XI_RECORD", DANVELO_XI_RECORD_DEFAULT, 1);
  auto hosts = testing::netns_words("DANVELO_NETNS_HOSTS");
  if (hosts.size() < 2) {
    std::fprintf(stderr, "run me inside scripts/netns --hosts 2\n");
    return std::nullopt;
  }
  auto root = std::filesystem::temp_directory_path() / ("danvelo-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::string why;
  TwoHosts out{.netns = hosts, .root = root};
  out.a = testing::NetnsHost::start({.netns = hosts[0], .data_dir = root / "a", .display_first = display_a}, &why);
  if (out.a) out.b = testing::NetnsHost::start({.netns = hosts[1], .data_dir = root / "b", .display_first = display_b}, &why);
  if (!out.a || !out.b) {
    std::fprintf(stderr, "hosts did not start: %s\n", why.c_str());
    return std::nullopt;
  }
  return out;
}

}  // namespace danvelo::bench
