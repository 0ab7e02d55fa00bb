// Discovery between three hosts in network namespaces over the Avahi backend. Runs inside
// scripts/netns (see CMakeLists.txt); each host is a discovery_host process in its namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

using namespace danvelo;
using Json = base::json::Value;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> split_words(const char* text) {
  std::vector<std::string> out;
  std::istringstream in(text ? text : "");
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

class HostProcess {
 public:
  HostProcess(const std::string& netns, const std::string& name, int index) : name_(name) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::string binary = std::getenv("DISCOVERY_HOST");
    std::string device_id = "kv-" + std::string(64, static_cast<char>('0' + index));
    std::string code = std::string(8, '0') + std::to_string(index);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execlp("ip", "ip", "netns", "exec", netns.c_str(), binary.c_str(), name.c_str(), device_id.c_str(), code.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    auto hello = read_json(15s);
    if (hello && hello->contains("id")) id_ = (*hello)["id"].get<std::string>();
  }

  ~HostProcess() {
    if (pid_ > 0 && !exited_) {
      send("quit");
      if (!wait_exit(5s)) {
        ::kill(pid_, SIGKILL);
        wait_exit(5s);
      }
    }
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
  }

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }

  void send(const std::string& line) {
    std::string text = line + "\n";
    (void)!::write(in_, text.data(), text.size());
  }

  std::optional<Json> read_json(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto parsed = base::json::parse_strict(line);
        if (parsed) return *parsed;
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{out_, POLLIN, 0};
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  std::optional<Json> command(const std::string& line) {
    send(line);
    return read_json(10s);
  }

  Json scan() { return command("scan").value_or(Json::object()); }

  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait_exit(5s);
  }

  bool quit() {
    auto bye = command("quit");
    return bye && wait_exit(5s);
  }

 private:
  bool wait_exit(std::chrono::milliseconds timeout) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  std::string name_;
  std::string id_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool exited_ = false;
  std::string buffer_;
};

const Json* find_device(const Json& report, const std::string& id) {
  if (!report.contains("devices")) return nullptr;
  for (const auto& d : report["devices"]) {
    if (d["id"] == id) return &d;
  }
  return nullptr;
}

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return pred();
}

}  // namespace

class DiscoveryE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    namespaces = split_words(std::getenv("DANVELO_NETNS_HOSTS"));
    addresses = split_words(std::getenv("DANVELO_NETNS_ADDRS"));
    if (namespaces.size() < 3 || !std::getenv("DISCOVERY_HOST")) {
      GTEST_SKIP() << "runs only inside scripts/netns --hosts 3 with DISCOVERY_HOST set";
    }
    const char* names[] = {"Host One", "Host Two", "Host Three"};
    for (int i = 0; i < 3; ++i) {
      hosts.push_back(std::make_unique<HostProcess>(namespaces[i], names[i], i + 1));
      ASSERT_FALSE(hosts.back()->id().empty()) << "host " << i + 1 << " did not start";
    }
  }

  // Every host lists every other one.
  bool all_listed() {
    for (size_t i = 0; i < hosts.size(); ++i) {
      Json report = hosts[i]->scan();
      for (size_t j = 0; j < hosts.size(); ++j) {
        if (i != j && !find_device(report, hosts[j]->id())) return false;
      }
    }
    return true;
  }

  std::vector<std::string> namespaces;
  std::vector<std::string> addresses;
  std::vector<std::unique_ptr<HostProcess>> hosts;
};

TEST_F(DiscoveryE2E, HostsListEachOtherAndFollowChanges) {
  ASSERT_TRUE(eventually([&] { return all_listed(); }, 15s));
  Json report = hosts[0]->scan();
  EXPECT_EQ(report["discoveryReady"], true);
  EXPECT_TRUE(report["lastError"].is_null());
  EXPECT_GE(report["ignoredAnnouncements"].get<uint64_t>(), 1u);  // its own record
  const Json* two = find_device(report, hosts[1]->id());
  ASSERT_NE(two, nullptr);
  EXPECT_EQ((*two)["name"], "Host Two");
  EXPECT_EQ((*two)["address"], addresses[1] + ":24816");
  EXPECT_EQ((*two)["addresses"], Json::array({addresses[1] + ":24816"}));
  EXPECT_EQ((*two)["port"], 24816);
  EXPECT_EQ((*two)["protocolVersion"], "1.6");
  EXPECT_EQ((*two)["platform"], "linux");
  EXPECT_EQ((*two)["pairingReady"], true);
  EXPECT_EQ((*two)["deviceId"], "kv-" + std::string(64, '2'));
  EXPECT_EQ((*two)["deviceCode"], "000000002");

  auto renamed = hosts[0]->command("rename Host One Renamed");
  ASSERT_TRUE(renamed && (*renamed)["ok"] == true);
  auto flash = hosts[1]->command("flash off");
  ASSERT_TRUE(flash && (*flash)["ok"] == true);
  EXPECT_TRUE(eventually(
      [&] {
        for (int i : {1, 2}) {
          const Json* one = nullptr;
          Json r = hosts[i]->scan();
          one = find_device(r, hosts[0]->id());
          if (!one || (*one)["name"] != "Host One Renamed") return false;
        }
        Json r = hosts[2]->scan();
        const Json* t = find_device(r, hosts[1]->id());
        return t && (*t)["allowFlash"] == false;
      },
      10s));
  flash = hosts[1]->command("flash on");
  ASSERT_TRUE(flash && (*flash)["ok"] == true);
  EXPECT_TRUE(eventually(
      [&] {
        Json r = hosts[0]->scan();
        const Json* t = find_device(r, hosts[1]->id());
        return t && (*t)["allowFlash"] == true;
      },
      10s));

  // A second address on host two is published by itself; peers keep the first one as well.
  std::string extra = "10.213.0.99";
  std::string cmd = "ip -n " + namespaces[1] + " addr add " + extra + "/24 dev eth0";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_TRUE(eventually(
      [&] {
        Json r = hosts[0]->scan();
        const Json* t = find_device(r, hosts[1]->id());
        return t && (*t)["addresses"] == Json::array({addresses[1] + ":24816", extra + ":24816"});
      },
      15s));
}

TEST_F(DiscoveryE2E, TwoInstancesOnOneAddressCoexist) {
  // A second program on host one's address: both stay listed elsewhere and both answer the
  // refresh, though they share port 5353 there.
  HostProcess second(namespaces[0], "Host One B", 4);
  ASSERT_FALSE(second.id().empty());
  auto both_listed = [&] {
    Json r = hosts[1]->scan();
    const Json* a = find_device(r, hosts[0]->id());
    const Json* b = find_device(r, second.id());
    return a && b && (*a)["address"] == addresses[0] + ":24816" && (*b)["address"] == addresses[0] + ":24816";
  };
  ASSERT_TRUE(eventually(both_listed, 15s));
  // Each refresh asks from a new port, which picks another of the sockets sharing 5353.
  for (int i = 0; i < 4; ++i) {
    auto refreshed = hosts[1]->command("refresh");
    ASSERT_TRUE(refreshed && (*refreshed)["ok"] == true);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(both_listed()) << "after refresh " << i + 1;
  }
  // The two on one address take each other for their own announcement.
  EXPECT_EQ(find_device(second.scan(), hosts[0]->id()), nullptr);
  EXPECT_TRUE(second.quit());
}

TEST_F(DiscoveryE2E, CleanExitIsRemovalAndRefreshDropsASilentPeer) {
  ASSERT_TRUE(eventually([&] { return all_listed(); }, 15s));
  std::string three = hosts[2]->id();
  ASSERT_TRUE(hosts[2]->quit());
  EXPECT_TRUE(eventually(
      [&] {
        return !find_device(hosts[0]->scan(), three) && !find_device(hosts[1]->scan(), three);
      },
      5s));

  std::string two = hosts[1]->id();
  hosts[1]->kill_hard();  // gone without a goodbye: still listed until asked
  std::this_thread::sleep_for(1s);
  ASSERT_NE(find_device(hosts[0]->scan(), two), nullptr);
  auto refreshed = hosts[0]->command("refresh");
  ASSERT_TRUE(refreshed && (*refreshed)["ok"] == true);
  EXPECT_TRUE(eventually([&] { return !find_device(hosts[0]->scan(), two); }, 3s));
}
