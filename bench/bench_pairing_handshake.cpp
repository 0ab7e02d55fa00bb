// Time of one full pairing handshake (Noise NN, signed identity exchange, verification code)
// over loopback TCP, beside a bare TCP connect plus one round trip measured in the same run.
//
//   bench_pairing_handshake [iterations]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pairing/protocol_handshake.h"

namespace {
using namespace danvelo;
using Clock = std::chrono::steady_clock;

class BenchIdentity : public pairing::PairingIdentitySource {
 public:
  explicit BenchIdentity(std::string name) : name_(std::move(name)) { crypto_sign_keypair(pk_.data(), sk_.data()); }
  base::Result<identity::PublicIdentity> public_identity() override { return identity::PublicIdentity{name_, pk_}; }
  base::Result<pairing::SignatureBytes> sign(std::span<const uint8_t> m) override {
    pairing::SignatureBytes s{};
    crypto_sign_detached(s.data(), nullptr, m.data(), m.size(), sk_.data());
    return s;
  }

 private:
  std::string name_;
  pairing::PublicKeyBytes pk_{};
  std::array<uint8_t, 64> sk_{};
};

int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Percentiles {
  double p50 = 0;
  double p99 = 0;
};

Percentiles percentiles(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<size_t>(q * static_cast<double>(us.size())))]; };
  return {at(0.50), at(0.99)};
}

// Runs `iterations` connections; the server side runs `serve` on each accepted socket and the
// client side `drive` on each connected one; returns the client's times in microseconds.
template <class Serve, class Drive>
std::vector<double> measure(int iterations, Serve serve, Drive drive) {
  uint16_t port = 0;
  int listener = listen_loopback(port);
  std::thread server([&] {
    for (int i = 0; i < iterations; ++i) {
      int fd = ::accept(listener, nullptr, nullptr);
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      serve(fd);
      ::close(fd);
    }
  });
  std::vector<double> times;
  times.reserve(static_cast<size_t>(iterations));
  for (int i = 0; i < iterations; ++i) {
    const auto start = Clock::now();
    int fd = connect_loopback(port);
    drive(fd);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    ::close(fd);
  }
  server.join();
  ::close(listener);
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  if (sodium_init() < 0) return 1;
  BenchIdentity alice("Alice"), bob("Bob");
  std::atomic<int> failures{0};

  auto bare = measure(
      iterations,
      [](int fd) {
        char b;
        if (::recv(fd, &b, 1, 0) == 1) (void)::send(fd, &b, 1, MSG_NOSIGNAL);
      },
      [&](int fd) {
        char b = 'x';
        if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1 || ::recv(fd, &b, 1, 0) != 1) ++failures;
      });

  std::string code_seen;
  auto full = measure(
      iterations,
      [&](int fd) {
        if (!pairing::run_pairing_handshake(fd, pairing::PairingRole::Responder, bob, std::nullopt)) ++failures;
      },
      [&](int fd) {
        auto r = pairing::run_pairing_handshake(fd, pairing::PairingRole::Initiator, alice, std::nullopt);
        if (!r) ++failures;
        else code_seen = r->verification_code;
      });

  if (failures > 0) {
    std::fprintf(stderr, "%d runs failed\n", failures.load());
    return 1;
  }
  const auto b = percentiles(bare);
  const auto f = percentiles(full);
  std::printf("pairing handshake over loopback TCP, %d runs each\n", iterations);
  std::printf("  %-40s p50 %8.1f us   p99 %8.1f us\n", "TCP connect + one round trip", b.p50, b.p99);
  std::printf("  %-40s p50 %8.1f us   p99 %8.1f us\n", "connect + Noise NN + identities + code", f.p50, f.p99);
  std::printf("  ratio                                    p50 %8.1fx     p99 %8.1fx\n", f.p50 / b.p50, f.p99 / b.p99);
  return 0;
}
