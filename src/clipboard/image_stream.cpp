#include "clipboard/image_stream.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_map>

#include "base/memory_release.h"
#include "base/thread.h"
#include "clipboard/apply.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/clipboard_pool.h"
#include "platform/clipboard.h"

namespace danvelo::clipboard {
namespace {

constexpr std::array<uint8_t, 4> kMagic{'Q', 'L', 'C', 'I'};

void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint32_t get_u32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

base::Status send_failed(std::string error) {
  clipboard_log(fmt::format("event=clipboard_image_send_failed error={}", error));
  return base::fail(std::move(error));
}

// An image job's buffers go back to the system once it ends, however it ends.
struct MemoryBackAtEnd {
  ~MemoryBackAtEnd() { base::release_free_memory_soon(); }
};

base::Task<base::Status> apply_on_pool(std::vector<uint8_t> png, std::string device_id) {
  // Named locals only: GCC 12 mishandles temporaries inside co_await expressions.
  auto clipboard = platform::clipboard();
  auto job = [clipboard, png = std::move(png), device_id = std::move(device_id)] {
    base::lower_current_thread_priority();
    return apply_remote_image(*clipboard, png, echo_state(), device_id);
  };
  auto task = image_pool().run(std::move(job));
  auto result = co_await std::move(task);
  co_return result;
}

}  // namespace

std::array<uint8_t, kImageHeaderSize> encode_clipboard_image_header(uint32_t width, uint32_t height, uint32_t length) {
  std::array<uint8_t, kImageHeaderSize> out{};
  std::copy(kMagic.begin(), kMagic.end(), out.begin());
  out[4] = kImageStreamVersion;
  out[5] = 0;
  put_u32(out.data() + 6, width);
  put_u32(out.data() + 10, height);
  put_u32(out.data() + 14, length);
  return out;
}

ClipboardImageHeader parse_clipboard_image_header(std::span<const uint8_t, kImageHeaderSize> bytes) {
  ClipboardImageHeader h;
  std::copy(bytes.begin(), bytes.begin() + 4, h.magic.begin());
  h.version = bytes[4];
  h.reserved = bytes[5];
  h.width = get_u32(bytes.data() + 6);
  h.height = get_u32(bytes.data() + 10);
  h.length = get_u32(bytes.data() + 14);
  return h;
}

base::Task<base::Status> send_clipboard_image(std::shared_ptr<net::quic::Connection> connection, std::vector<uint8_t> png,
                                              uint32_t width, uint32_t height) {
  using namespace asio::experimental::awaitable_operators;
  MemoryBackAtEnd release;
  if (png.size() > kMaxClipboardPng) {
    clipboard_log(fmt::format("event=clipboard_image_send_aborted reason=payload_exceeded png_len={}", png.size()));
    co_return send_failed("ERR_CLIPBOARD_IMAGE_TOO_LARGE");
  }
  auto open = connection->open_uni();
  auto timeout = base::sleep_for(kOpenStreamTimeout);
  auto race = std::move(open) || std::move(timeout);
  auto opened = co_await std::move(race);
  std::unique_ptr<net::quic::SendStream> stream;
  std::optional<std::string> open_error;
  if (opened.index() == 1) {
    open_error = "ERR_CLIPBOARD_IMAGE_STREAM_TIMEOUT";
  } else if (auto& got = std::get<0>(opened); !got) {
    open_error = fmt::format("ERR_CLIPBOARD_IMAGE_OPEN_STREAM: {}", got.error());
  } else {
    stream = std::move(*got);
  }
  if (open_error) {
    clipboard_log(fmt::format("event=clipboard_image_open_stream_failed error={}", *open_error));
    co_return send_failed(*open_error);
  }
  auto header = encode_clipboard_image_header(width, height, static_cast<uint32_t>(png.size()));
  std::span<const uint8_t> header_bytes(header);
  if (auto w = co_await stream->write_all(header_bytes); !w) {
    auto error = fmt::format("ERR_CLIPBOARD_IMAGE_HEADER: {}", w.error());
    clipboard_log(fmt::format("event=clipboard_image_send_header_failed error={}", w.error()));
    stream->reset(0);
    co_return send_failed(error);
  }
  std::span<const uint8_t> payload(png);
  if (auto w = co_await stream->write_all(payload); !w) {
    auto error = fmt::format("ERR_CLIPBOARD_IMAGE_PAYLOAD: {}", w.error());
    clipboard_log(fmt::format("event=clipboard_image_send_payload_failed error={}", w.error()));
    stream->reset(0);
    co_return send_failed(error);
  }
  if (auto f = stream->finish(); !f) {
    auto error = fmt::format("ERR_CLIPBOARD_IMAGE_FINISH: {}", f.error());
    clipboard_log(fmt::format("event=clipboard_image_finish_stream_failed error={}", f.error()));
    stream->reset(0);
    co_return send_failed(error);
  }
  clipboard_log(fmt::format("event=clipboard_image_sent width={} height={} png_len={}", width, height, png.size()));
  co_return base::ok();
}

base::Task<std::optional<ClipboardImageHeader>> read_clipboard_image_header(net::quic::RecvStream& stream) {
  std::array<uint8_t, kImageHeaderSize> bytes{};
  std::span<uint8_t> out(bytes);
  if (auto r = co_await stream.read_exact(out); !r) {
    clipboard_log(fmt::format("event=clipboard_image_header_read_failed error={}", r.error()));
    co_return std::nullopt;
  }
  auto header = parse_clipboard_image_header(bytes);
  if (header.magic != kMagic || header.version != kImageStreamVersion) {
    clipboard_log(fmt::format("event=clipboard_image_header_invalid magic={} version={}", header.magic, header.version));
    co_return std::nullopt;
  }
  clipboard_log(fmt::format("event=clipboard_image_header_parsed width={} height={} data_len={}", header.width, header.height,
                            header.length));
  if (header.length > kMaxClipboardPng || header.width > kMaxClipboardSide || header.height > kMaxClipboardSide ||
      exceeds_remote_pixels(header.width, header.height)) {
    clipboard_log(fmt::format("event=clipboard_image_rejected_limits width={} height={} data_len={}", header.width, header.height,
                              header.length));
    co_return std::nullopt;
  }
  co_return header;
}

base::Task<std::optional<std::vector<uint8_t>>> read_clipboard_image_payload(net::quic::RecvStream& stream,
                                                                              const ClipboardImageHeader& header) {
  std::vector<uint8_t> png(header.length);
  std::span<uint8_t> out(png);
  if (auto r = co_await stream.read_exact(out); !r) {
    clipboard_log(fmt::format("event=clipboard_image_payload_read_failed error={}", r.error()));
    co_return std::nullopt;
  }
  co_return png;
}

base::Task<ReceiveLimiter::Permit> ReceiveLimiter::acquire() {
  for (;;) {
    auto waiter = released_.subscribe();
    {
      std::lock_guard lock(mutex_);
      if (used_ < capacity_) {
        ++used_;
        co_return Permit(this);
      }
    }
    if (!co_await waiter.wait()) co_return Permit();
  }
}

size_t ReceiveLimiter::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void ReceiveLimiter::give_back() {
  {
    std::lock_guard lock(mutex_);
    --used_;
  }
  released_.notify_one();
}

ReceiveLimiter& process_image_limiter() {
  static ReceiveLimiter* limiter = new ReceiveLimiter(2);
  return *limiter;
}

std::shared_ptr<ReceiveLimiter> peer_image_limiter(const std::string& device_id) {
  static std::mutex mutex;
  static auto* limiters = new std::unordered_map<std::string, std::weak_ptr<ReceiveLimiter>>();
  std::lock_guard lock(mutex);
  std::erase_if(*limiters, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = (*limiters)[device_id];
  auto limiter = slot.lock();
  if (!limiter) slot = limiter = std::make_shared<ReceiveLimiter>(1);
  return limiter;
}

base::Task<void> receive_clipboard_image(std::unique_ptr<net::quic::RecvStream> stream, ImageReceiverContext context) {
  MemoryBackAtEnd release;
  auto header = co_await read_clipboard_image_header(*stream);
  if (!header) co_return;
  // One image of this peer and two of the process are read and decoded at a time.
  auto session_permit = co_await context.session_limiter->acquire();
  if (!session_permit) co_return;
  auto process_permit = co_await context.process_limiter->acquire();
  if (!process_permit) co_return;
  auto png = co_await read_clipboard_image_payload(*stream, *header);
  if (!png) co_return;
  if (!clipboard_sync_enabled()) {
    clipboard_log("event=clipboard_image_ignored reason=clipboard_sync_disabled_on_receiver");
    co_return;
  }
  base::Status applied;
  std::optional<std::string> task_error;
  try {
    auto bytes = std::move(*png);
    auto task = context.apply ? context.apply(std::move(bytes)) : apply_on_pool(std::move(bytes), context.device_id);
    applied = co_await std::move(task);
  } catch (const std::exception& e) {
    task_error = e.what();
  }
  if (task_error) {
    clipboard_log(fmt::format("event=clipboard_image_apply_task_failed error={}", *task_error));
  } else if (!applied) {
    clipboard_log(fmt::format("event=clipboard_image_apply_failed error={}", applied.error()));
  }
}

ImageReceiverContext peer_image_context(const std::string& device_id) {
  ImageReceiverContext context;
  context.device_id = device_id;
  if (!device_id.empty()) context.session_limiter = peer_image_limiter(device_id);
  return context;
}

base::Task<void> clipboard_image_acceptor(std::shared_ptr<net::quic::Connection> connection, ImageReceiverContext context) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto stream = co_await connection->accept_uni();
    if (!stream) {
      clipboard_log(fmt::format("event=clipboard_image_accept_stream_closed reason={}", stream.error()));
      co_return;
    }
    clipboard_log("event=clipboard_image_stream_accepted");
    asio::co_spawn(ex, receive_clipboard_image(std::move(*stream), context), asio::detached);
  }
}

}  // namespace danvelo::clipboard
