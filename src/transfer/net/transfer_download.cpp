#include "transfer/net/transfer_download.h"

// GCC 12 pairs a coroutine frame's sized delete with the wrong allocation function here (a false report).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <cerrno>
#include <vector>

#include "base/async_pool.h"
#include "base/async_task.h"
#include "base/memory_release.h"
#include "base/thread.h"
#include "base/unicode.h"
#include "diagnostics/log.h"
#include "transfer/file_hash.h"
#include "transfer/file_names.h"
#include "transfer/local_paths.h"
#include "transfer/net/transfer_auth.h"
#include "transfer/net/transfer_protocol.h"
#include "transfer/transfer_cache.h"
#include "transport/session_registration.h"
#include "transport/transport_queries.h"
#include "runtime/language.h"

namespace danvelo::transfer {
namespace fs = std::filesystem;
namespace {

void log(std::string message) { diagnostics::log_line(kTransferStreamLogTarget, std::move(message)); }

uint64_t get_be(std::span<const uint8_t> in) {
  uint64_t v = 0;
  for (uint8_t b : in) v = (v << 8) | b;
  return v;
}

void emit_progress(runtime::AppHandle* app, const TransferFileInfo& offer, uint64_t received, uint64_t total) {
  if (!app) return;
  base::json::Value payload = base::json::Value::object();
  payload["fileId"] = offer.file_id;
  payload["uploaderDeviceId"] = offer.uploader_device_id;
  payload["received"] = received;
  payload["total"] = total;
  (void)app->events().emit(kProgressEvent, payload);
}

// The downloads' file writes and hashing, so that a slow disk never holds up the network. Its
// threads run at the background priority and write a buffer a slice per system call: a write into
// the page cache can take milliseconds per MiB, the kernel may not preempt a thread inside it, and
// the pointer's threads, the X server and any other program woken on the same CPU would wait for
// it to end.
base::BlockingPool& download_write_pool() {
  static base::BlockingPool* pool = new base::BlockingPool(2);
  return *pool;
}

base::Status write_fd_at(int fd, std::span<const uint8_t> data, uint64_t offset) {
  base::lower_current_thread_priority();
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), std::min(data.size(), kDownloadWriteSlice), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail(base::errno_text(n < 0 ? errno : EIO));
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

using SharedBytes = std::shared_ptr<std::vector<uint8_t>>;

// The job is made outside the coroutine: GCC 12 mishandles a coroutine's by-value parameter
// moved into a lambda capture within the awaited expression.
// One file's writes take turns (`turn`): two at once would only spin on the file's lock.
std::function<base::Status()> write_job(int fd, SharedBytes data, size_t len, uint64_t offset, std::shared_ptr<std::mutex> turn) {
  return [fd, data, len, offset, turn] {
    std::lock_guard lock(*turn);
    return write_fd_at(fd, std::span<const uint8_t>(data->data(), len), offset);
  };
}

std::function<base::Result<std::string>()> hash_job(int fd) {
  return [fd] {
    base::lower_current_thread_priority();
    return fast_hash_fd(fd);
  };
}

base::Task<base::Status> write_on_pool(int fd, SharedBytes data, size_t len, uint64_t offset, std::shared_ptr<std::mutex> turn) {
  co_return co_await download_write_pool().run(write_job(fd, std::move(data), len, offset, std::move(turn)));
}

// The partial file, made by this download alone. The stream is read straight into a 2 MiB
// buffer; a full buffer is written at its offset on the pool while the next ones fill, up to
// kDownloadWritesInFlight of them, so that a disk that stalls for a moment does not stop the
// stream at once. settle() waits for those writes and must run before the file is closed,
// removed or renamed. Hashing, removal and renaming act on
// the open file and one descriptor of its folder, never on its path again, so a folder of the
// path renamed or replaced by a link meanwhile cannot make them act on another file.
class PartialFile {
 public:
  explicit PartialFile(base::Executor ex) : ex_(std::move(ex)) {}
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (dir_ >= 0) ::close(dir_);
  }
  // A new file beside the target, never one that exists or a link: a name that is taken (by a
  // file this download did not make, which is left as it is) moves on to the next numbered one.
  base::Status create(const fs::path& target, std::string_view file_id, std::shared_ptr<PartialDownloads> partials) {
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    dir_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return base::fail(fmt::format("ERR_TRANSFER_CREATE_FILE: {}", base::errno_text(errno)));
    for (int n = 0; n < kMaxPartialNames; ++n) {
      fs::path candidate = partial_file_path(target, file_id, n);
      name_ = candidate.filename().string();
      fd_ = ::openat(dir_, name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd_ >= 0) {
        struct stat made {};
        if (::fstat(fd_, &made) == 0) made_ = {made.st_dev, made.st_ino};
        path_ = std::move(candidate);
        // A record that cannot be written only costs the clean-up after a crash.
        if (partials) {
          partials_ = std::move(partials);
          if (auto st = partials_->add(path_, fd_); !st) log(fmt::format("event=partial_file_not_recorded path={} error={}", path_.string(), st.error()));
        }
        return {};
      }
      if (errno != EEXIST) return base::fail(fmt::format("ERR_TRANSFER_CREATE_FILE: {}", base::errno_text(errno)));
    }
    return base::fail(fmt::format("ERR_TRANSFER_CREATE_FILE: {}", base::errno_text(EEXIST)));
  }
  // Where the next bytes go: the rest of the buffer, never empty.
  std::span<uint8_t> room() {
    if (!buffer_) {
      if (spares_.empty()) {
        buffer_ = std::make_shared<std::vector<uint8_t>>(kDownloadWriteBuffer);
      } else {
        buffer_ = std::move(spares_.back());
        spares_.pop_back();
      }
    }
    return std::span<uint8_t>(*buffer_).subspan(filled_);
  }
  // `n` bytes were put into room(); a full buffer goes to the disk.
  base::Task<base::Status> commit(size_t n) {
    filled_ += n;
    if (filled_ < kDownloadWriteBuffer) co_return base::Status{};
    co_return co_await hand_off();
  }
  base::Task<base::Status> flush() {
    if (auto st = co_await hand_off(); !st) co_return st;
    co_return co_await settle();
  }
  // Waits for the writes under way; the first failure, if any.
  base::Task<base::Status> settle() {
    base::Status status;
    while (!pending_.empty())
      if (auto st = co_await settle_oldest(); !st && status) status = std::move(st);
    co_return status;
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // The fast hash of what was written, read through the open file on the write pool.
  base::Task<base::Result<std::string>> fast_hash() const {
    if (fd_ < 0) co_return base::fail("ERR_HASH_OPEN: " + base::errno_text(EBADF));
    co_return co_await download_write_pool().run(hash_job(fd_));
  }
  // Removes the partial file from its folder, only while that name is still the file made.
  base::Task<void> remove() {
    (void)co_await settle();
    close();
    buffer_.reset();
    spares_.clear();
    filled_ = 0;
    if (!path_.empty() && still_made()) (void)::unlinkat(dir_, name_.c_str(), 0);
    placed();
  }
  // Renames the partial file to the name of `to` within the folder it was made in.
  int rename_to(const fs::path& to, unsigned flags) const {
    if (!still_made()) {
      errno = ENOENT;
      return -1;
    }
    return ::renameat2(dir_, name_.c_str(), dir_, to.filename().c_str(), flags);
  }
  // The partial file is gone from its name (removed or renamed into place).
  void placed() {
    if (partials_ && !path_.empty()) partials_->forget(path_);
    partials_.reset();
  }
  const fs::path& path() const { return path_; }

 private:
  base::Task<base::Status> hand_off() {
    if (pending_.size() >= kDownloadWritesInFlight)
      if (auto st = co_await settle_oldest(); !st) co_return st;
    if (filled_ == 0) co_return base::Status{};
    const size_t len = std::exchange(filled_, 0);
    SharedBytes data = std::move(buffer_);
    pending_.push_back({base::spawn(ex_, write_on_pool(fd_, data, len, written_, write_turn_)), data});
    written_ += len;
    co_return base::Status{};
  }
  base::Task<base::Status> settle_oldest() {
    auto outcome = co_await pending_.front().task.join();
    spares_.push_back(std::move(pending_.front().data));  // its capacity is used again
    pending_.pop_front();
    if (!outcome) co_return base::fail(outcome.error().text);
    co_return *outcome;
  }

  bool still_made() const {
    struct stat st {};
    return dir_ >= 0 && ::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           std::pair{st.st_dev, st.st_ino} == made_;
  }

  fs::path path_;
  std::string name_;
  std::pair<dev_t, ino_t> made_{};
  std::shared_ptr<PartialDownloads> partials_;
  base::Executor ex_;
  int dir_ = -1;
  int fd_ = -1;
  SharedBytes buffer_;  // filling, `filled_` bytes so far
  size_t filled_ = 0;
  uint64_t written_ = 0;  // the offset of the next buffer handed off
  std::shared_ptr<std::mutex> write_turn_ = std::make_shared<std::mutex>();
  struct Write {
    base::TaskHandle<base::Status> task;
    SharedBytes data;
  };
  std::deque<Write> pending_;  // oldest first
  std::vector<SharedBytes> spares_;
};

// Moves the partial file onto the target without replacing anything there, unless the user
// chose the target; a taken name moves on to the next free "(n)" name.
base::Result<fs::path> move_into_place(const PartialFile& partial, const DownloadTarget& target) {
  if (target.chosen_by_user) {
    if (partial.rename_to(target.path, 0) != 0) return base::fail(base::errno_text(errno));
    return target.path;
  }
  fs::path candidate = target.path;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    if (partial.rename_to(candidate, RENAME_NOREPLACE) == 0) return candidate;
    if (errno != EEXIST) return base::fail(base::errno_text(errno));
    candidate = unique_target_path(target.path.parent_path(), target.path.filename().string());
  }
  return base::fail(base::errno_text(EEXIST));
}

// Connects and checks that the server proves to be `expected`.
base::Task<base::Result<std::shared_ptr<net::quic::Connection>>> dial(TransferEndpointHandle s, std::shared_ptr<net::quic::Endpoint> ep,
                                                                      std::string addr, std::string expected) {
  auto connected = co_await ep->connect(addr, std::string(kTransferServerName));
  if (!connected) co_return base::fail(connected.error());
  auto peer = co_await authenticate_transfer_connection(*s, **connected, TransferRole::Client);
  if (!peer || peer->device_id != expected) {
    (*connected)->close(kCloseUnauthorized, "unauthorized");
    co_return base::fail(peer ? std::string("ERR_TRANSFER_PEER_MISMATCH") : peer.error());
  }
  co_return *connected;
}

}  // namespace

namespace {

constexpr std::string_view kPeerGoneError = "ERR_TRANSFER_PEER_DISCONNECTED";

enum class StopReason { None, Cancelled, PeerGone };
using StopFlag = std::atomic<StopReason>;

// The failure of a stopped download; none while it runs.
std::optional<std::string> stop_error(const StopFlag& stop) {
  switch (stop.load()) {
    case StopReason::Cancelled: return std::string("ERR_USER_CANCELLED");
    case StopReason::PeerGone: return std::string(kPeerGoneError);
    case StopReason::None: break;
  }
  return std::nullopt;
}

// A stream operation's failure, or the stop's when a stop ended the operation.
base::Result<std::string> stream_failure(const StopFlag& stop, std::string_view code, const std::string& error) {
  if (auto why = stop_error(stop)) return base::fail(std::move(*why));
  return base::fail(fmt::format("{}: {}", code, error));
}

// Waits for the stop signal (a value, or the sender gone); then notes why and stops the
// stream's receiving half, which ends a read that is waiting. Cancelled itself when the
// download ends.
base::Task<void> watch_stop(base::OneShotReceiver<bool>& signal, net::quic::RecvStream& recv, std::shared_ptr<StopFlag> stop) {
  auto got = co_await signal.receive();
  if (!got && got.error() == base::OneShotError::Cancelled) co_return;
  stop->store(got && *got == kStopPeerGone ? StopReason::PeerGone : StopReason::Cancelled);
  recv.stop(0);
}

// Step 8: bytes up to the announced size; anything past it only counts. The count received, or
// the failure (the stop's when stopped).
base::Task<base::Result<uint64_t>> read_body(net::quic::RecvStream& recv, PartialFile& partial, const TransferFileInfo& offer,
                                             uint64_t size, const StopFlag& stop, runtime::AppHandle* app, const base::Clock& clock) {
  uint64_t received = 0;
  base::Instant last_progress = clock.now();
  std::array<uint8_t, 64> past_end{};  // bytes beyond the announced size are only counted
  for (;;) {
    if (auto why = stop_error(stop)) co_return base::fail(std::move(*why));
    std::span<uint8_t> into = past_end;
    if (received < size) {
      into = partial.room();
      into = into.first(static_cast<size_t>(std::min<uint64_t>(into.size(), size - received)));
    }
    auto got = co_await recv.read_into(into);
    if (auto why = stop_error(stop)) co_return base::fail(std::move(*why));
    if (!got) co_return base::fail(fmt::format("ERR_TRANSFER_RECV_DATA: {}", got.error()));
    if (*got == 0) break;
    if (received < size)
      if (auto w = co_await partial.commit(*got); !w) co_return base::fail(fmt::format("ERR_TRANSFER_WRITE_DISK: {}", w.error()));
    received += *got;
    if (received > size) {
      recv.stop(0);
      break;
    }
    // No yield here: a read takes all that is buffered and the next one waits for the
    // network, with its buffer ready for the packets' data (see RecvStream::read_into).
    if (clock.now() - last_progress >= kProgressInterval) {
      emit_progress(app, offer, received, size);
      last_progress = clock.now();
    }
  }
  co_return received;
}

// Bytes the folder's file system still gives this user; none when it cannot tell.
std::optional<uint64_t> free_bytes(const fs::path& folder) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

}  // namespace

fs::path partial_file_path(const fs::path& target, std::string_view file_id, int n) {
  fs::path p = target;
  const std::string_view id8 = file_id.substr(0, std::min<size_t>(8, file_id.size()));
  p.replace_extension(n == 0 ? fmt::format("part_{}", id8) : fmt::format("part_{}_{}", id8, n));
  return p;
}

namespace {

// Steps 2 to 12 on the open stream. A stream operation that a stop ended fails with the stop's text.
base::Task<base::Result<std::string>> run_download(net::quic::BiStream& stream, const TransferFileInfo& offer,
                                                   const DownloadTarget& target, const StopFlag& stop, runtime::AppHandle* app,
                                                   const base::Clock& clock) {
  const std::string& file_id = offer.file_id;
  // 2. The request.
  const std::string line = request_line(file_id);
  if (auto w = co_await stream.send->write_all(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size())); !w)
    co_return stream_failure(stop, "ERR_TRANSFER_SEND_REQUEST", w.error());
  if (auto f = stream.send->finish(); !f) co_return stream_failure(stop, "ERR_TRANSFER_FINISH_REQUEST", f.error());
  auto& recv = *stream.recv;
  // 3, 4. The reply's header; an error reply carries at most 4096 bytes of text.
  uint8_t status = 0;
  if (auto r = co_await recv.read_exact(std::span<uint8_t>(&status, 1)); !r)
    co_return stream_failure(stop, "ERR_TRANSFER_READ_RESPONSE", r.error());
  if (status != kStatusOk) {
    std::array<uint8_t, 4> len{};
    if (auto r = co_await recv.read_exact(len); !r) co_return stream_failure(stop, "ERR_TRANSFER_READ_ERR_LEN", r.error());
    std::vector<uint8_t> text(std::min<uint64_t>(get_be(len), kMaxErrorReplyBytes));
    if (auto r = co_await recv.read_exact(text); !r) co_return stream_failure(stop, "ERR_TRANSFER_READ_ERR_DETAIL", r.error());
    std::string detail(text.begin(), text.end());
    if (!base::is_valid_utf8(detail)) detail = "ERR_TRANSFER_UNKNOWN";
    co_return base::fail(fmt::format("ERR_TRANSFER_PEER_REJECTED: {}", detail));
  }
  std::array<uint8_t, 8> size_bytes{};
  if (auto r = co_await recv.read_exact(size_bytes); !r) co_return stream_failure(stop, "ERR_TRANSFER_READ_FILESIZE", r.error());
  const uint64_t size = get_be(size_bytes);
  // A reply for other content than the offer is refused before anything touches the disk.
  if (size != offer.file_size) {
    recv.stop(0);
    co_return base::fail(fmt::format("ERR_TRANSFER_SIZE_MISMATCH: expected {}, announced {}", offer.file_size, size));
  }
  emit_progress(app, offer, 0, size);

  // 6, 7. The partial file beside the target, once the folder has room for the whole file.
  std::error_code ec;
  fs::create_directories(target.path.parent_path(), ec);
  if (auto room = free_bytes(target.path.parent_path()); room && *room < size) {
    recv.stop(0);
    co_return base::fail(fmt::format("ERR_TRANSFER_DISK_FULL: need {}, available {}", size, *room));
  }
  PartialFile partial(co_await asio::this_coro::executor);
  if (auto c = partial.create(target.path, file_id, target.partials); !c) co_return base::fail(c.error());
  // From here every failure removes the partial file.
  auto received = co_await read_body(recv, partial, offer, size, stop, app, clock);
  if (!received) {
    co_await partial.remove();
    co_return base::fail(received.error());
  }
  // 9, 10. Every announced byte, and no more, of the offered content.
  if (auto f = co_await partial.flush(); !f) {
    co_await partial.remove();
    co_return base::fail(fmt::format("ERR_TRANSFER_FLUSH: {}", f.error()));
  }
  if (*received != size) {
    co_await partial.remove();
    co_return base::fail(fmt::format("ERR_TRANSFER_INCOMPLETE: expected {}, received {}", size, *received));
  }
  auto hash = co_await partial.fast_hash();
  partial.close();
  if (!hash || *hash != offer.fast_hash) {
    co_await partial.remove();
    co_return base::fail("ERR_TRANSFER_HASH_MISMATCH");
  }
  // 11, 12.
  auto placed = move_into_place(partial, target);
  if (!placed) {
    co_await partial.remove();
    co_return base::fail(fmt::format("ERR_TRANSFER_RENAME: {}", placed.error()));
  }
  partial.placed();
  emit_progress(app, offer, size, size);
  const std::string final_path = base::utf8_lossy(placed->string());
  diagnostics::log_line(kTransferStreamLogTarget, runtime::in_run_language("文件已成功极速下载落盘: {}", "File downloaded and written: {}", final_path));
  co_return final_path;
}

}  // namespace

base::Task<base::Result<std::string>> download_stream(net::quic::Connection& connection, const TransferFileInfo& offer,
                                                      DownloadTarget target, base::OneShotReceiver<bool> cancel,
                                                      runtime::AppHandle* app, const base::Clock& clock) {
  // 1. The request's stream; from here on a stop signal ends the download at once.
  auto stream = co_await connection.open_bi();
  if (!stream) co_return base::fail(fmt::format("ERR_TRANSFER_OPEN_CHANNEL: {}", stream.error()));
  auto stop = std::make_shared<StopFlag>(StopReason::None);
  auto watcher = base::spawn(co_await asio::this_coro::executor, watch_stop(cancel, *stream->recv, stop));
  auto result = co_await run_download(*stream, offer, target, *stop, app, clock);
  watcher.cancel();
  (void)co_await watcher.join();
  if (!result && result.error() == stop_error(*stop)) {
    log(fmt::format("event={} file_id={}", stop->load() == StopReason::Cancelled ? "download_stream_cancelled" : "download_stream_peer_gone",
                    offer.file_id));
    stream->recv->stop(0);
  }
  co_return result;
}

base::Task<base::Result<std::shared_ptr<net::quic::Connection>>> acquire_peer_connection(TransferEndpointHandle state,
                                                                                         std::string device_id, std::string ip) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<PeerConnectionSlot> slot;
  auto reusable = [&]() -> std::shared_ptr<net::quic::Connection> {
    std::lock_guard lock(state->mutex);
    if (slot->connection && !slot->connection->close_info() && slot->ip == ip) return slot->connection;
    return nullptr;
  };
  {
    std::lock_guard lock(state->mutex);
    auto& stored = state->peers[device_id];
    if (!stored) stored = std::make_shared<PeerConnectionSlot>();
    slot = stored;
  }
  if (auto c = reusable()) co_return c;
  auto guard = co_await slot->connect_lock.lock();
  if (!guard) co_return base::fail("ERR_USER_CANCELLED");
  if (auto c = reusable()) co_return c;

  auto endpoint = transfer_endpoint_snapshot(*state);
  if (!endpoint) co_return base::fail("ERR_TRANSFER_ENDPOINT_NOT_READY");
  const std::string address = fmt::format("{}:{}", ip, state->options.port);
  log("event=initiating_transfer_conn remote=" + address);

  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(state->options.handshake_limit));
  auto raced = co_await (dial(state, endpoint, address, device_id) || timer.async_wait(base::use_task));
  if (raced.index() == 1) co_return base::fail("ERR_TRANSFER_PEER_NOT_READY: timed out");
  auto& made = std::get<0>(raced);
  if (!made) co_return base::fail(fmt::format("ERR_TRANSFER_PEER_NOT_READY: {}", made.error()));
  {
    std::lock_guard lock(state->mutex);
    slot->connection = *made;
    slot->ip = ip;
  }
  co_return *made;
}

bool cancel_transfer_download(TransferEndpointState& state, const std::string& uploader_device_id, const std::string& file_id) {
  std::optional<base::OneShotSender<bool>> sender;
  {
    std::lock_guard lock(state.mutex);
    auto it = state.download_cancels.find(peer_file_key(uploader_device_id, file_id));
    if (it == state.download_cancels.end()) return false;
    sender.emplace(std::move(it->second));
    state.download_cancels.erase(it);
  }
  (void)sender->send(kStopCancelled);
  log("event=download_cancel_requested file_id=" + file_id);
  return true;
}

void end_downloads_without_session(TransferEndpointState& state, const std::string& device_id) {
  if (!state.transport) return;
  {
    // A registration that is replacing the device's session finishes first.
    std::lock_guard registering(state.transport->registration);
    if (transport::find_authenticated_session_for_device(*state.transport, device_id)) return;
  }
  // The entries stay until their downloads end, so a new save of the same file waits for that.
  const std::string prefix = peer_file_key(device_id, "");
  std::vector<base::OneShotSender<bool>> signals;
  {
    std::lock_guard lock(state.mutex);
    for (auto& [key, sender] : state.download_cancels)
      if (key.starts_with(prefix) && !sender.receiver_gone()) signals.push_back(std::move(sender));
  }
  for (auto& signal : signals) (void)signal.send(kStopPeerGone);
  if (!signals.empty())
    log(fmt::format("event=downloads_ended_peer_gone device={} count={}", device_id.substr(0, 8), signals.size()));
}

namespace {

// Step 1: the folder to save into.
fs::path target_folder(const std::optional<std::string>& target_dir) {
  if (!target_dir) return default_downloads_dir();
  std::string_view t = *target_dir;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty()) return default_downloads_dir();
  fs::path p{std::string(t)};
  std::error_code ec;
  if (p.is_absolute() && (fs::is_directory(p, ec) || fs::is_directory(p.parent_path(), ec))) return p;
  return default_downloads_dir();
}

// `task` on the connection's own executor where it has one.
base::Task<base::Result<std::string>> at_home(const net::quic::Connection& connection, base::Task<base::Result<std::string>> task) {
  if (auto home = connection.home_executor()) return base::run_on(*home, std::move(task));
  return task;
}

// Forgets the peer's stored connection when it is still `connection`.
void forget_connection(TransferEndpointState& state, const std::string& device_id, const std::shared_ptr<net::quic::Connection>& connection) {
  std::lock_guard lock(state.mutex);
  auto it = state.peers.find(device_id);
  if (it != state.peers.end() && it->second->connection == connection) it->second->connection.reset();
}

}  // namespace

base::Task<base::Result<std::string>> save_transfer_file_body(TransferEndpointHandle state, std::shared_ptr<TransferCache> cache,
                                                              transport::TransportServiceHandle transport, runtime::AppHandle* app,
                                                              SaveRequest request) {
  const std::string& file_id = request.file_id;
  const std::string& uploader = request.uploader_device_id;
  const fs::path folder = target_folder(request.target_dir);
  // 2. An own upload is copied out of the cache; only this device's own id (or none) names one.
  const bool own = uploader.empty() || uploader == transport->local_device_id;
  if (own && has_shared_file(*cache, file_id)) {
    if (!request.ask_location) co_return save_cached_file_to_dir(*cache, file_id, folder);
    std::optional<TransferFileInfo> entry;
    for (auto& e : list_cache_entries(*cache))
      if (e.file_id == file_id) entry = std::move(e);
    if (!entry) co_return base::fail("ERR_FILE_NOT_FOUND");
    auto chosen = ask_save_location(request.english, entry->file_name);
    if (!chosen) co_return base::fail("ERR_USER_CANCELLED");
    co_return save_cached_file_as(*cache, file_id, *chosen);
  }
  // 3, 4. That device's offer of the id, never another's; saved under its safe name.
  auto offer = own ? std::nullopt : get_shared_file(*cache, uploader, file_id);
  if (!offer) co_return base::fail(fmt::format("ERR_FILE_NOT_SHARED: {}", file_id));
  const std::string name = safe_file_name(offer->file_name);
  DownloadTarget target;
  if (request.ask_location) {
    auto chosen = ask_save_location(request.english, name);
    if (!chosen) co_return base::fail("ERR_USER_CANCELLED");
    target = {fs::path(*chosen), true, cache->partial_downloads};
  } else {
    target = {unique_target_path(folder, name), false, cache->partial_downloads};
  }
  // 6. One download per shared file at a time, registered before the session is looked up: when
  // the device's last session ends after the lookup, the registration gets the stop signal.
  const std::string key = peer_file_key(uploader, file_id);
  auto [sender, receiver] = base::one_shot<bool>();
  {
    std::lock_guard lock(state->mutex);
    if (state->download_cancels.contains(key)) co_return base::fail("ERR_TRANSFER_ALREADY_RUNNING");
    state->download_cancels.emplace(key, std::move(sender));
  }
  auto unregister = [&] {
    std::optional<base::OneShotSender<bool>> dropped;
    std::lock_guard lock(state->mutex);
    if (auto it = state->download_cancels.find(key); it != state->download_cancels.end()) {
      dropped.emplace(std::move(it->second));
      state->download_cancels.erase(it);
    }
  };
  // 5. The offering device itself, by its exact id.
  if (!transport::has_live_sessions(*transport)) {
    unregister();
    co_return base::fail("ERR_TRANSPORT_NO_ACTIVE_SESSION");
  }
  auto session = transport::find_authenticated_session_for_device(*transport, offer->uploader_device_id);
  std::optional<asio::ip::address> ip;
  if (session) ip = transport::parse_socket_address_ip(session->remote_address);
  if (!ip) {
    unregister();
    co_return base::fail("ERR_TRANSPORT_NO_PEER_IP");
  }
  const std::string ip_text = ip->to_string();
  // 7.
  auto connection = co_await acquire_peer_connection(state, offer->uploader_device_id, ip_text);
  if (!connection) {
    unregister();
    co_return base::fail(connection.error());
  }
  // 8, 9. On the connection's own thread (the endpoint's) where it has one: the runtime sees the
  // download's end, not its pieces.
  auto result = co_await at_home(**connection, download_stream(**connection, *offer, target, std::move(receiver), app,
                                                               *state->options.clock));
  unregister();
  base::release_free_memory_soon();
  if (result) co_return result;
  // 10.
  std::string reason;
  if (auto info = (*connection)->close_info()) reason = "close_reason=" + net::quic::close_info_text(*info);
  if (result.error().find("ERR_USER_CANCELLED") == std::string::npos) forget_connection(*state, offer->uploader_device_id, *connection);
  log(runtime::in_run_language("下载失败: {} {}", "Download failed: {} {}", result.error(), reason));
  co_return result;
}

}  // namespace danvelo::transfer
