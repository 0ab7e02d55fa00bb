#include "transfer/net/transfer_protocol.h"

// GCC 12 pairs a coroutine frame's sized delete with the wrong allocation function here (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <vector>

#include "base/async_pool.h"
#include "base/memory_release.h"
#include "base/unicode.h"
#include "diagnostics/log.h"
#include "runtime/language.h"

namespace danvelo::transfer {
namespace {

constexpr std::string_view kLostCopyPrefix = "本地缓存文件已丢失: ";

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

void put_be(std::span<uint8_t> out, uint64_t v) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(v >> (8 * (out.size() - 1 - i)));
}

// The lookup's text as a peer may see it: the id, never a local path.
std::string missing_detail(const std::string& lookup_error, const std::string& file_id) {
  if (std::string_view(lookup_error).starts_with(kLostCopyPrefix)) return fmt::format("{}{}", kLostCopyPrefix, file_id);
  return lookup_error;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Answers `text` as an error reply; the failure is what the handler reports either way.
base::Task<base::Status> refuse(net::quic::SendStream& send, std::string text) {
  if (auto w = co_await write_transfer_error_reply(send, text); !w) co_return base::fail(w.error());
  co_return base::fail(std::move(text));
}

// The served files are read on a pool of their own: the connection's thread only moves packets.
base::BlockingPool& serve_read_pool() {
  static base::BlockingPool* pool = new base::BlockingPool(2);
  return *pool;
}

struct PieceRead {
  std::vector<uint8_t> piece;  // the bytes read, or empty at the end
  int error = 0;               // errno of a failed read
};

// Reads the piece at `offset` into `buffer` (its capacity reused) on the pool; the job holds the
// file open for as long as it runs.
base::Task<PieceRead> read_piece(std::shared_ptr<Fd> file, std::vector<uint8_t> buffer, uint64_t offset) {
  auto job = [file = std::move(file), buffer = std::move(buffer), offset]() mutable {
    buffer.resize(kServeChunkBytes);
    for (;;) {
      const ssize_t n = ::pread(file->fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return PieceRead{{}, errno};
      buffer.resize(static_cast<size_t>(n));
      return PieceRead{std::move(buffer), 0};
    }
  };
  return serve_read_pool().run(std::move(job));
}

}  // namespace

std::string request_line(std::string_view file_id) { return fmt::format("{}{}\n", kRequestPrefix, file_id); }

base::Task<base::Result<std::string>> read_request_line(net::quic::RecvStream& recv) {
  std::string line;
  while (line.size() < kMaxRequestLine) {
    uint8_t byte = 0;
    if (auto r = co_await recv.read_exact(std::span<uint8_t>(&byte, 1)); !r)
      co_return base::fail(fmt::format("ERR_TRANSFER_READ_HEADER: {}", r.error()));
    if (byte == '\n') break;
    line.push_back(static_cast<char>(byte));
  }
  co_return line;
}

base::Task<base::Status> write_transfer_error_reply(net::quic::SendStream& send, std::string_view text) {
  std::vector<uint8_t> reply(5 + text.size());
  reply[0] = kStatusError;
  put_be(std::span<uint8_t>(reply).subspan(1, 4), static_cast<uint32_t>(text.size()));
  std::copy(text.begin(), text.end(), reply.begin() + 5);
  if (auto w = co_await send.write_all(reply); !w) co_return base::fail(w.error());
  (void)send.finish();
  co_return base::Status{};
}

base::Task<base::Status> serve_transfer_request(net::quic::BiStream& stream, const ServeContext& context) {
  auto line = co_await read_request_line(*stream.recv);
  if (!line) co_return base::fail(line.error());
  if (!base::is_valid_utf8(*line)) co_return base::fail("ERR_TRANSFER_HEADER_UTF8");
  if (!std::string_view(*line).starts_with(kRequestPrefix)) co_return co_await refuse(*stream.send, "ERR_TRANSFER_BAD_REQUEST");
  const std::string file_id(trim(std::string_view(*line).substr(kRequestPrefix.size())));
  if (!context.cache) co_return co_await refuse(*stream.send, "ERR_TRANSFER_SERVICE_NOT_READY");
  if (context.peer_allowed && !context.peer_allowed()) co_return co_await refuse(*stream.send, "ERR_TRANSFER_PEER_NOT_AUTHORIZED");
  auto path = find_cached_file(*context.cache, file_id);
  if (!path) co_return co_await refuse(*stream.send, fmt::format("ERR_TRANSFER_FILE_MISSING: {}", missing_detail(path.error(), file_id)));

  auto file = std::make_shared<Fd>(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file->fd < 0) co_return base::fail(fmt::format("ERR_TRANSFER_OPEN_CACHE: {}", base::errno_text(errno)));
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) co_return base::fail(fmt::format("ERR_TRANSFER_FILE_METADATA: {}", base::errno_text(errno)));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::array<uint8_t, 9> header{};
  header[0] = kStatusOk;
  put_be(std::span<uint8_t>(header).subspan(1, 8), size);
  if (auto w = co_await stream.send->write_all(header); !w) co_return base::fail(w.error());

  // Each piece is read into a buffer of its own that the stream keeps until it is acknowledged;
  // acknowledged buffers come back to be filled again.
  for (uint64_t offset = 0;;) {
    std::vector<uint8_t> buffer = co_await stream.send->spare_buffer();
    PieceRead read = co_await read_piece(file, std::move(buffer), offset);
    if (read.error != 0) co_return base::fail(fmt::format("ERR_TRANSFER_READ_CACHE: {}", base::errno_text(read.error)));
    if (read.piece.empty()) break;
    offset += read.piece.size();
    if (auto w = co_await stream.send->write_owned(std::move(read.piece)); !w)
      co_return base::fail(fmt::format("ERR_TRANSFER_SEND_DATA: {}", w.error()));
  }
  if (auto f = stream.send->finish(); !f) co_return base::fail(fmt::format("ERR_TRANSFER_FINISH: {}", f.error()));
  diagnostics::log_line(kTransferStreamLogTarget, runtime::in_run_language("文件 {} ({} 字节) 局域网极速推流完成", "File {} ({} bytes) served over the LAN", file_id, size));
  co_return base::Status{};
}

base::Task<void> transfer_request_handler(net::quic::BiStream stream, ServeContext context) {
  auto served = co_await serve_transfer_request(stream, context);
  base::release_free_memory_soon();
  if (!served) diagnostics::log_line(kTransferStreamLogTarget, runtime::in_run_language("处理传输流失败: {}", "Transfer stream failed: {}", served.error()));
}

}  // namespace danvelo::transfer
