#pragma once
// Blocking TCP for threads that own their socket: connect with a timeout, socket options,
// exact reads and writes, and a listener with a non-blocking accept that names the peer and a
// wait for the next connection that another descriptor can interrupt.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <asio/ip/tcp.hpp>

namespace danvelo::platform {

using SocketAddress = asio::ip::tcp::endpoint;

enum class IoErrorKind : uint8_t {
  TimedOut,
  WouldBlock,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  BrokenPipe,
  UnexpectedEof,
  AddrInUse,
  Transient,  // out of descriptors or buffers, or a network error that may pass: worth retrying
  Other,
};

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;  // "{message} (os error {code})", or a fixed text without an OS code
};

template <class T>
using IoResult = std::expected<T, IoError>;

// The kind of a system error number.
IoErrorKind io_error_kind(int error_number);
// The error of a system error number, with the system's text.
IoError io_error_from_errno(int error_number);
// "{address}:{port}", IPv6 in brackets.
std::string format_socket_address(const SocketAddress& address);

// One connected stream socket; closed when the object goes.
class TcpStream {
 public:
  TcpStream() = default;
  explicit TcpStream(int fd) : fd_(fd) {}
  TcpStream(TcpStream&& other) noexcept : fd_(other.release()) {}
  TcpStream& operator=(TcpStream&& other) noexcept;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;
  ~TcpStream() { close(); }

  // Connects in blocking mode, giving up after `timeout`, or with ECANCELED as soon as
  // `wake_fd` (when not negative) is readable.
  static IoResult<TcpStream> connect(const SocketAddress& address, std::chrono::milliseconds timeout, int wake_fd = -1);

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void close();

  IoResult<void> set_blocking(bool blocking);
  IoResult<void> set_nodelay(bool on);
  IoResult<void> set_read_timeout(std::chrono::milliseconds timeout);
  IoResult<void> set_write_timeout(std::chrono::milliseconds timeout);
  // Fills `out` completely; end of stream first is UnexpectedEof.
  IoResult<void> read_exact(std::span<uint8_t> out);
  IoResult<void> write_all(std::span<const uint8_t> bytes);

 private:
  int fd_ = -1;
};

struct AcceptedConnection {
  TcpStream stream;
  SocketAddress peer;
};

// A listening socket on the IPv4 any-address.
class TcpListener {
 public:
  TcpListener() = default;
  TcpListener(TcpListener&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TcpListener& operator=(TcpListener&& other) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;
  ~TcpListener() { close(); }

  // Binds 0.0.0.0:`port` (0: any free port) and listens with `backlog`; a port in use fails.
  static IoResult<TcpListener> bind_any(uint16_t port, int backlog = 128);

  bool valid() const { return fd_ >= 0; }
  void close();
  // The bound port.
  uint16_t local_port() const;
  IoResult<void> set_nonblocking(bool on);
  // One pending connection; WouldBlock when none waits on a non-blocking listener.
  IoResult<AcceptedConnection> accept();
  // Waits until a connection is pending (true), or `wake_fd` (when not negative) is readable or
  // `timeout` (when not negative) has passed (false).
  IoResult<bool> wait_for_connection(int wake_fd, std::chrono::milliseconds timeout = std::chrono::milliseconds{-1}) const;

 private:
  int fd_ = -1;
};

}  // namespace danvelo::platform
