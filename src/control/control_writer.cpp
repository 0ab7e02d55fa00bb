#include "control/control_writer.h"

#include <fmt/format.h>

#include "control/control_codec.h"
#include "diagnostics/log.h"

namespace danvelo::control {

void QueuedControlFrame::complete(base::Status outcome) {
  if (completion) {
    completion->send(std::move(outcome));
    completion.reset();
  }
}

base::Task<bool> HighPriorityChannel::send(QueuedControlFrame&& frame) {
  // Queued when there is room; `closed` says whether the channel refuses it for good.
  bool closed = false;
  auto try_push = [&] {
    std::lock_guard lk(mu_);
    closed = closed_;
    if (closed_ || items_.size() >= kHighPriorityCapacity) return false;
    items_.push_back(std::move(frame));
    wake_->ready.notify_one();
    return true;
  };
  if (try_push()) co_return true;  // room at once: no wait to set up
  for (;;) {
    if (closed) co_return false;
    auto waiter = space_.subscribe();
    if (try_push()) co_return true;
    if (closed) co_return false;
    if (!co_await waiter.wait()) co_return false;
  }
}

std::optional<QueuedControlFrame> HighPriorityChannel::try_receive() {
  std::optional<QueuedControlFrame> out;
  {
    std::lock_guard lk(mu_);
    if (items_.empty()) return out;
    out.emplace(std::move(items_.front()));
    items_.pop_front();
  }
  space_.notify_one();
  return out;
}

void HighPriorityChannel::close_senders() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  space_.notify_all();
  wake_->ready.notify_all();  // the writer subscribes before it looks, so this reaches it
}

void HighPriorityChannel::close_and_discard() {
  std::deque<QueuedControlFrame> dropped;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    dropped.swap(items_);
  }
  space_.notify_all();
}

bool HighPriorityChannel::drained_and_closed() {
  std::lock_guard lk(mu_);
  return closed_ && items_.empty();
}

size_t HighPriorityChannel::depth() {
  std::lock_guard lk(mu_);
  return items_.size();
}

ControlWriterHandle::~ControlWriterHandle() {
  if (queue) close_reliable_input_queue(*queue, kWriterStopped);
  if (sender) sender->close_senders();
}

void close_reliable_input_queue(ReliableInputQueue& queue, const std::string& text) {
  std::deque<QueuedControlFrame> failed;
  if (auto g = queue.lock.lock()) {
    (*g)->stop_reason = text;
    failed.swap((*g)->entries);
    for (auto& f : failed) f.complete(base::fail(text));
  }
  queue.ready.notify_all();
}

void stop_control_writer(HighPriorityChannel& channel, ReliableInputQueue& queue, const std::string& text) {
  while (auto f = channel.try_receive()) f->complete(base::fail(text));
  close_reliable_input_queue(queue, text);
}

ControlResult<> push_reliable_input(ControlWriterHandle& writer, QueuedControlFrame frame) {
  std::optional<uint64_t> replaced;
  size_t length = 0;
  bool rides = false;
  {
    auto g = writer.queue->lock.lock();
    if (!g) return transport_error("ERR_TRANSPORT_QUEUE_STATE_LOCKED");
    auto& q = **g;
    if (q.stop_reason) return transport_error(*q.stop_reason);
    if (carries_state_snapshot(frame.message) && !q.entries.empty() && carries_state_snapshot(q.entries.back().message)) {
      auto& tail = q.entries.back();
      replaced = input_event_of(tail.message)->sequence;
      tail.complete(base::ok());
      q.entries.pop_back();
    }
    if (q.entries.size() >= kReliableInputCapacity) return std::unexpected(ControlError::backpressure());
    rides = frame.rides;
    q.entries.push_back(std::move(frame));
    length = q.entries.size();
  }
  if (!rides) writer.queue->ready.notify_one();
  if (replaced) transport::remove_pending_reliable_input(*writer.metrics, *replaced);
  transport::raise_peak(writer.metrics->reliable_input_queue_peak, length);
  return {};
}

ControlResult<> queue_riding_input(ControlWriterHandle& writer, const ControlMessage& message) {
  return push_reliable_input(writer, QueuedControlFrame{message, std::nullopt, true});
}

namespace {

// Puts one message into its source; the receiver learns when it is written.
base::Task<ControlResult<base::OneShotReceiver<base::Status>>> enqueue_control_frame(ControlWriterHandle& writer,
                                                                                      const ControlMessage& message) {
  auto [tx, rx] = base::one_shot<base::Status>();
  QueuedControlFrame frame{message, std::move(tx)};
  if (is_input_message(message)) {
    if (auto r = push_reliable_input(writer, std::move(frame)); !r) co_return std::unexpected(std::move(r.error()));
  } else {
    const uint64_t depth = writer.sender->depth();
    transport::raise_peak(writer.metrics->high_priority_queue_peak, std::min<uint64_t>(depth + 1, kHighPriorityCapacity));
    if (!co_await writer.sender->send(std::move(frame))) co_return transport_error(kWriteTaskStopped);
  }
  co_return std::move(rx);
}

}  // namespace

base::Task<ControlResult<>> frame_written(FrameWritten& rx) {
  auto outcome = co_await rx.receive();
  if (!outcome) co_return transport_error(kWriteTaskStopped);
  if (!*outcome) co_return transport_error(outcome->error());
  co_return ControlResult<>{};
}

base::Task<ControlResult<std::vector<FrameWritten>>> enqueue_control_frames(ControlWriterHandle& writer,
                                                                           std::span<const ControlMessage> messages) {
  std::vector<FrameWritten> pending;
  for (const auto& m : messages) {
    auto rx = co_await enqueue_control_frame(writer, m);
    if (!rx) co_return std::unexpected(std::move(rx.error()));
    pending.push_back(std::move(*rx));
  }
  co_return pending;
}

base::Task<ControlResult<>> queue_control_frames(ControlWriterHandle& writer, std::span<const ControlMessage> messages) {
  auto pending = co_await enqueue_control_frames(writer, messages);
  if (!pending) co_return std::unexpected(std::move(pending.error()));
  ControlResult<> first_failure;
  for (auto& rx : *pending)
    if (auto r = co_await frame_written(rx); !r && first_failure) first_failure = std::move(r);
  co_return first_failure;
}

base::Task<ControlResult<>> queue_control_frame(ControlWriterHandle& writer, const ControlMessage& message) {
  co_return co_await queue_control_frames(writer, std::span<const ControlMessage>(&message, 1));
}

namespace {

// The next frame ready now, high priority first.
std::optional<QueuedControlFrame> control_writer_take(HighPriorityChannel& channel, ReliableInputQueue& queue) {
  if (auto f = channel.try_receive()) return f;
  auto g = queue.lock.lock();
  if (!g) return std::nullopt;
  auto& q = **g;
  if (q.entries.empty() || q.stop_reason) return std::nullopt;
  std::optional<QueuedControlFrame> f(std::move(q.entries.front()));
  q.entries.pop_front();
  return f;
}

// The next frame to write, high priority first; none means the writer ends.
base::Task<std::optional<QueuedControlFrame>> control_writer_select(HighPriorityChannel& channel, ReliableInputQueue& queue) {
  for (;;) {
    auto waiter = queue.ready.subscribe();
    if (auto f = control_writer_take(channel, queue)) co_return f;
    if (channel.drained_and_closed()) co_return std::nullopt;
    {
      auto g = queue.lock.lock();
      if (!g || (*g)->stop_reason) co_return std::nullopt;
    }
    if (!co_await waiter.wait()) co_return std::nullopt;
  }
}

}  // namespace

base::Task<void> control_writer_task(std::unique_ptr<net::quic::SendStream> stream, std::shared_ptr<HighPriorityChannel> channel,
                                     std::shared_ptr<ReliableInputQueue> queue, std::shared_ptr<transport::SessionMetrics> metrics) {
  std::vector<uint8_t> batch;
  std::vector<QueuedControlFrame> taken;
  for (;;) {
    auto frame = co_await control_writer_select(*channel, *queue);
    if (!frame) {
      stop_control_writer(*channel, *queue, kWriterStopped);
      // The session let go of its writer: the peer learns that nothing more follows.
      (void)stream->finish();
      break;
    }
    // Whatever else is queued by now goes in the same write (an answer and the message queued
    // behind it leave in one packet), in the order it would have gone one by one.
    batch.clear();
    taken.clear();
    for (std::optional<QueuedControlFrame> next = std::move(frame); next;) {
      auto bytes = encode_control_frame(next->message);
      if (!bytes) {
        const std::string text = bytes.error().display();
        diagnostics::log_line("transport", fmt::format("event=control_frame_encode_failed error={}", text));
        next->complete(base::fail(text));
      } else {
        batch.insert(batch.end(), bytes->begin(), bytes->end());
        taken.push_back(std::move(*next));
      }
      next.reset();
      if (taken.size() < kWriteBatchFrames && batch.size() < kWriteBatchBytes) next = control_writer_take(*channel, *queue);
    }
    if (taken.empty()) continue;
    auto written_now = co_await stream->write_all(batch);
    if (!written_now) {
      const std::string text = ControlError::transport(written_now.error()).display();
      for (auto& f : taken) f.complete(base::fail(text));
      stop_control_writer(*channel, *queue, kWriterWriteFailed);
      break;
    }
    metrics->reliable_frames_sent.fetch_add(taken.size(), std::memory_order_relaxed);
    for (auto& f : taken) f.complete(base::ok());
  }
  channel->close_and_discard();
}

std::pair<uint64_t, uint64_t> writer_queue_depths(ControlWriterHandle& writer) {
  uint64_t reliable = 0;
  if (auto g = writer.queue->lock.lock()) reliable = (*g)->entries.size();
  return {writer.sender->depth(), reliable};
}

}  // namespace danvelo::control
