#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/result.h"
#include "platform/sim/sim_tcp.h"
#include "platform/tcp.h"

namespace danvelo::platform {
namespace {

std::mutex g_peer_override_mutex;
std::optional<asio::ip::address> g_peer_override;

IoError last_error() { return io_error_from_errno(errno); }

socklen_t to_sockaddr(const SocketAddress& address, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (address.address().is_v4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&out);
    in->sin_family = AF_INET;
    in->sin_port = htons(address.port());
    const auto bytes = address.address().to_v4().to_bytes();
    std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
    return sizeof(sockaddr_in);
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(address.port());
  const auto v6 = address.address().to_v6();
  const auto bytes = v6.to_bytes();
  std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
  in6->sin6_scope_id = v6.scope_id();
  return sizeof(sockaddr_in6);
}

SocketAddress from_sockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&in);
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &v4->sin_addr, bytes.size());
    return {asio::ip::address_v4(bytes), ntohs(v4->sin_port)};
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&in);
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
  return {asio::ip::address_v6(bytes, v6->sin6_scope_id), ntohs(v6->sin6_port)};
}

IoResult<void> set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(last_error());
  return {};
}

IoResult<void> set_flag(int fd, int flag, bool on) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return std::unexpected(last_error());
  flags = on ? (flags | flag) : (flags & ~flag);
  if (::fcntl(fd, F_SETFL, flags) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace

IoErrorKind io_error_kind(int error_number) {
  switch (error_number) {
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case EAGAIN: return IoErrorKind::WouldBlock;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP: return IoErrorKind::Transient;
    default: return IoErrorKind::Other;
  }
}

IoError io_error_from_errno(int error_number) { return {io_error_kind(error_number), base::errno_text(error_number)}; }

std::string format_socket_address(const SocketAddress& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

void TcpStream::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout, int wake_fd) {
  sockaddr_storage storage;
  const socklen_t length = to_sockaddr(address, storage);
  TcpStream stream(::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!stream.valid()) return std::unexpected(last_error());
  if (::connect(stream.fd(), reinterpret_cast<const sockaddr*>(&storage), length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(last_error());
    pollfd pfd[2] = {{stream.fd(), POLLOUT, 0}, {wake_fd, POLLIN, 0}};
    int n;
    do {
      n = ::poll(pfd, wake_fd >= 0 ? 2 : 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return std::unexpected(io_error_from_errno(ETIMEDOUT));
    if (pfd[0].revents == 0) return std::unexpected(io_error_from_errno(ECANCELED));
    int so_error = 0;
    socklen_t so_length = sizeof so_error;
    if (::getsockopt(stream.fd(), SOL_SOCKET, SO_ERROR, &so_error, &so_length) != 0) return std::unexpected(last_error());
    if (so_error != 0) return std::unexpected(io_error_from_errno(so_error));
  }
  if (auto st = stream.set_blocking(true); !st) return std::unexpected(st.error());
  return stream;
}

IoResult<void> TcpStream::set_blocking(bool blocking) { return set_flag(fd_, O_NONBLOCK, !blocking); }

IoResult<void> TcpStream::set_nodelay(bool on) {
  int value = on ? 1 : 0;
  if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return std::unexpected(last_error());
  return {};
}

IoResult<void> TcpStream::set_read_timeout(std::chrono::milliseconds timeout) { return set_timeout(fd_, SO_RCVTIMEO, timeout); }
IoResult<void> TcpStream::set_write_timeout(std::chrono::milliseconds timeout) { return set_timeout(fd_, SO_SNDTIMEO, timeout); }

IoResult<void> TcpStream::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::recv(fd_, out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
    done += static_cast<size_t>(n);
  }
  return {};
}

IoResult<void> TcpStream::write_all(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TcpListener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoResult<TcpListener> TcpListener::bind_any(uint16_t port, int backlog) {
  TcpListener listener;
  listener.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!listener.valid()) return std::unexpected(last_error());
  // Lets a restarted program bind while old connections linger; a live listener still holds the port.
  int one = 1;
  (void)::setsockopt(listener.fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(listener.fd_, reinterpret_cast<const sockaddr*>(&in), sizeof in) != 0) return std::unexpected(last_error());
  if (::listen(listener.fd_, backlog) != 0) return std::unexpected(last_error());
  return listener;
}

uint16_t TcpListener::local_port() const {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&in), &length) != 0) return 0;
  return ntohs(in.sin_port);
}

IoResult<void> TcpListener::set_nonblocking(bool on) { return set_flag(fd_, O_NONBLOCK, on); }

IoResult<AcceptedConnection> TcpListener::accept() {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  int fd;
  do {
    fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  AcceptedConnection accepted{TcpStream(fd), from_sockaddr(storage)};
  {
    std::lock_guard lock(g_peer_override_mutex);
    if (g_peer_override) accepted.peer = SocketAddress(*g_peer_override, accepted.peer.port());
  }
  return accepted;
}

IoResult<bool> TcpListener::wait_for_connection(int wake_fd, std::chrono::milliseconds timeout) const {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  const int wait_ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout.count(), INT32_MAX));
  int ready;
  do {
    ready = ::poll(fds, count, wait_ms);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return std::unexpected(last_error());
  if (count == 2 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if ((fds[0].revents & POLLNVAL) != 0) return std::unexpected(io_error_from_errno(EBADF));
  return (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
}

namespace sim {

void present_accepted_peer_as(std::optional<asio::ip::address> address) {
  std::lock_guard lock(g_peer_override_mutex);
  g_peer_override = std::move(address);
}

}  // namespace sim

}  // namespace danvelo::platform
