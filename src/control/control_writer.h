#pragma once
// The single writer of a control stream and its two sources: a bounded high-priority channel
// (capacity 32, senders wait for room) and the reliable-input queue (at most 256 frames, full
// refuses at once, a state snapshot replaces one waiting at the tail). The writer always takes
// from the channel first, so heartbeats and handoff messages overtake queued input, and writes
// what is queued when it wakes in one write.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/async_channel.h"
#include "base/async_sync.h"
#include "base/poisonable_mutex.h"
#include "control/control_error.h"
#include "control/control_message.h"
#include "net/quic/quic.h"
#include "transport/session_metrics.h"

namespace danvelo::control {

inline constexpr size_t kHighPriorityCapacity = 32;
inline constexpr size_t kReliableInputCapacity = 256;
// At most this much of what is queued goes in one write.
inline constexpr size_t kWriteBatchFrames = 32;
inline constexpr size_t kWriteBatchBytes = 64 * 1024;
inline constexpr const char* kWriterStopped = "控制流写任务已停止";
inline constexpr const char* kWriterWriteFailed = "控制流写入失败";
inline constexpr const char* kWriteTaskStopped = "ERR_TRANSPORT_WRITE_TASK_STOPPED";

// "Written" (success) or why not (the text the caller receives inside a Transport error).
using FrameCompletion = base::OneShotSender<base::Status>;

struct QueuedControlFrame {
  ControlMessage message;
  std::optional<FrameCompletion> completion;
  // Waits for the next write the writer wakes for (the next heartbeat at the latest) instead of
  // waking it; has no completion.
  bool rides = false;
  // Answers the completion, at most once.
  void complete(base::Status outcome);
};

struct ReliableInputState {
  std::deque<QueuedControlFrame> entries;
  std::optional<std::string> stop_reason;
};

struct ReliableInputQueue {
  base::PoisonableMutex<ReliableInputState> lock;
  // One stored permit; the writer's only wake-up (the high-priority channel signals it too).
  base::Notify ready;
};

// The high-priority source. Frames still in it when the writer ends are answered by the writer
// or, if they slip in after its last look, discarded unanswered with the channel.
class HighPriorityChannel {
 public:
  explicit HighPriorityChannel(std::shared_ptr<ReliableInputQueue> wake) : wake_(std::move(wake)) {}
  // Waits for a free slot; false when the channel is closed (or the wait was cancelled).
  base::Task<bool> send(QueuedControlFrame&& frame);
  std::optional<QueuedControlFrame> try_receive();
  // Senders get no further slot; frames already queued stay for the writer.
  void close_senders();
  // The writer is gone: refuses further sends and discards what is left, unanswered.
  void close_and_discard();
  bool drained_and_closed();
  size_t depth();

 private:
  std::shared_ptr<ReliableInputQueue> wake_;
  std::mutex mu_;
  std::deque<QueuedControlFrame> items_;
  bool closed_ = false;
  base::Notify space_;
};

// The sending side of a session's writer. Releasing the last reference closes the input queue
// ("控制流写任务已停止") and the channel; the writer writes what the channel still holds, finishes
// the stream and ends.
class ControlWriterHandle {
 public:
  ControlWriterHandle(std::shared_ptr<HighPriorityChannel> sender, std::shared_ptr<ReliableInputQueue> queue,
                      std::shared_ptr<transport::SessionMetrics> metrics)
      : sender(std::move(sender)), queue(std::move(queue)), metrics(std::move(metrics)) {}
  ~ControlWriterHandle();
  ControlWriterHandle(const ControlWriterHandle&) = delete;
  ControlWriterHandle& operator=(const ControlWriterHandle&) = delete;

  std::shared_ptr<HighPriorityChannel> sender;
  std::shared_ptr<ReliableInputQueue> queue;
  std::shared_ptr<transport::SessionMetrics> metrics;
};

// Learns when one queued frame is written.
using FrameWritten = base::OneShotReceiver<base::Status>;

// Queues the messages together, so that the writer takes them in one write while there is room;
// one receiver per message, in order.
base::Task<ControlResult<std::vector<FrameWritten>>> enqueue_control_frames(ControlWriterHandle& writer,
                                                                           std::span<const ControlMessage> messages);
// Waits until the frame is written (or says why not).
base::Task<ControlResult<>> frame_written(FrameWritten& written);

// Queues one message and waits until the writer has written it (or says why not).
base::Task<ControlResult<>> queue_control_frame(ControlWriterHandle& writer, const ControlMessage& message);
// Queues the messages together, so that the writer takes them in one write while there is room,
// and waits until all are written; the first failure.
base::Task<ControlResult<>> queue_control_frames(ControlWriterHandle& writer, std::span<const ControlMessage> messages);

ControlResult<> push_reliable_input(ControlWriterHandle& writer, QueuedControlFrame frame);
// Queues an input message that rides with the next write (see QueuedControlFrame::rides);
// refused as push_reliable_input refuses.
ControlResult<> queue_riding_input(ControlWriterHandle& writer, const ControlMessage& message);

// The writer; runs until the channel is closed and drained, the queue is closed (or poisoned)
// and empty, or a write fails.
base::Task<void> control_writer_task(std::unique_ptr<net::quic::SendStream> stream, std::shared_ptr<HighPriorityChannel> channel,
                                     std::shared_ptr<ReliableInputQueue> queue, std::shared_ptr<transport::SessionMetrics> metrics);

// Fails every frame still waiting in either source with `text`.
void stop_control_writer(HighPriorityChannel& channel, ReliableInputQueue& queue, const std::string& text);
void close_reliable_input_queue(ReliableInputQueue& queue, const std::string& text);

// (high-priority depth, reliable-input depth).
std::pair<uint64_t, uint64_t> writer_queue_depths(ControlWriterHandle& writer);

}  // namespace danvelo::control
