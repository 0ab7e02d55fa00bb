#pragma once
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace danvelo::transport::testing {

// Relays datagrams between one client and `server_port` on 127.0.0.1; while cut it drops every
// datagram both ways, as a dead link would; while cut from the server, only the server's.
class CuttableRelay {
 public:
  explicit CuttableRelay(uint16_t server_port) {
    server_ = loopback(server_port);
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at = loopback(0);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    timeval timeout{0, 20000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    thread_ = std::thread([this] { run(); });
  }
  ~CuttableRelay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  void cut(bool on) { cut_ = on; }
  void cut_from_server(bool on) { cut_from_server_ = on; }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &at.sin_addr);
    return at;
  }
  void run() {
    sockaddr_in client{};
    uint8_t buf[2048];
    while (!stop_) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0 || cut_) continue;
      const bool from_server = from.sin_port == server_.sin_port;
      if (from_server && cut_from_server_) continue;
      if (!from_server) client = from;
      const sockaddr_in& to = from_server ? client : server_;
      sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
  }

  sockaddr_in server_{};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false}, cut_{false}, cut_from_server_{false};
  std::thread thread_;
};

}  // namespace danvelo::transport::testing
