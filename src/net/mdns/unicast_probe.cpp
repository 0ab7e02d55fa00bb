#include "net/mdns/unicast_probe.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace danvelo::net::mdns {

namespace {

constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kClassIn = 1;

void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

// Splits a presentation-form name into raw labels.
base::Result<std::vector<std::string>> labels_of(std::string_view name) {
  std::vector<std::string> labels;
  std::string current;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return base::fail("name ends in an escape");
      char n = name[i + 1];
      if (n >= '0' && n <= '9') {
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          if (i + k >= name.size() || name[i + k] < '0' || name[i + k] > '9') return base::fail("bad numeric escape");
          v = v * 10 + (name[i + k] - '0');
        }
        if (v > 255) return base::fail("bad numeric escape");
        current.push_back(static_cast<char>(v));
        i += 3;
      } else {
        current.push_back(n);
        i += 1;
      }
    } else if (c == '.') {
      if (current.empty()) return base::fail("empty label");
      labels.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) labels.push_back(std::move(current));
  if (labels.empty()) return base::fail("empty name");
  return labels;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

base::Result<std::vector<uint8_t>> build_srv_query(std::string_view full_name, uint16_t id) {
  auto labels = labels_of(full_name);
  if (!labels) return std::unexpected(labels.error());
  std::vector<uint8_t> out;
  put16(out, id);
  put16(out, 0);  // standard query
  put16(out, 1);  // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  size_t name_bytes = 1;
  for (const auto& label : *labels) {
    if (label.size() > 63) return base::fail("label longer than 63 bytes");
    name_bytes += label.size() + 1;
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  if (name_bytes > 255) return base::fail("name longer than 255 bytes");
  out.push_back(0);
  put16(out, kTypeSrv);
  put16(out, kClassIn);
  return out;
}

bool is_answer_to(std::span<const uint8_t> packet, uint16_t id) {
  if (packet.size() < 12) return false;
  uint16_t got = static_cast<uint16_t>(packet[0] << 8 | packet[1]);
  bool response = (packet[2] & 0x80) != 0;
  uint8_t rcode = packet[3] & 0x0f;
  uint16_t answers = static_cast<uint16_t>(packet[6] << 8 | packet[7]);
  return got == id && response && rcode == 0 && answers > 0;
}

base::Status probe_instance(std::string_view full_name, const std::vector<asio::ip::address>& addresses,
                            std::chrono::milliseconds timeout, uint16_t port,
                            const std::vector<asio::ip::address_v4>& multicast_interfaces) {
  std::vector<sockaddr_in> targets;
  for (const auto& a : addresses) {
    if (!a.is_v4()) continue;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    auto bytes = a.to_v4().to_bytes();
    std::memcpy(&sin.sin_addr, bytes.data(), 4);
    targets.push_back(sin);
  }
  if (targets.empty() && multicast_interfaces.empty()) return base::fail("no address to ask");
  std::random_device rd;
  uint16_t id = static_cast<uint16_t>(rd());
  auto query = build_srv_query(full_name, id);
  if (!query) return std::unexpected(query.error());

  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd() < 0) return base::fail(base::errno_text(errno));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return base::fail(base::errno_text(errno));

  int ttl = 255;
  (void)::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(port);
  group.sin_addr.s_addr = htonl(0xe00000fb);  // 224.0.0.251
  auto send_all = [&] {
    for (const auto& t : targets) {
      (void)::sendto(sock.fd(), query->data(), query->size(), 0, reinterpret_cast<const sockaddr*>(&t), sizeof t);
    }
    for (const auto& local : multicast_interfaces) {
      in_addr via{};
      auto bytes = local.to_bytes();
      std::memcpy(&via, bytes.data(), 4);
      if (::setsockopt(sock.fd(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0) continue;
      (void)::sendto(sock.fd(), query->data(), query->size(), 0, reinterpret_cast<const sockaddr*>(&group), sizeof group);
    }
  };
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto deadline = start + timeout;
  auto resend_at = start + timeout / 2;
  bool resent = false;
  send_all();
  std::vector<uint8_t> buffer(9000);
  while (true) {
    auto now = Clock::now();
    if (now >= deadline) break;
    if (!resent && now >= resend_at) {
      send_all();
      resent = true;
    }
    auto until = resent ? deadline : resend_at;
    int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    pollfd pfd{sock.fd(), POLLIN, 0};
    int n = ::poll(&pfd, 1, wait_ms);
    if (n < 0 && errno != EINTR) return base::fail(base::errno_text(errno));
    if (n <= 0) continue;
    while (true) {
      ssize_t got = ::recv(sock.fd(), buffer.data(), buffer.size(), 0);
      if (got < 0) break;
      if (is_answer_to(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)), id)) return base::ok();
    }
  }
  return base::fail("no answer");
}

}  // namespace danvelo::net::mdns
