// The control session's writer over a send half that holds back or fails its writes: priority
// over queued input, what is queued going in one write, the two bounds, state-snapshot coalescing, how errors reach each caller,
// depth and peak accounting, and what releasing the writer handle does.
#include "control/control_session.h"

#include <gtest/gtest.h>

#include <future>

#include "control_stream_fixture.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::control {
namespace {

using namespace testing;
using input::InputEvent;

ControlMessage key_input(uint64_t seq) { return msg::LeasedInput{1, InputEvent{seq, 0, input::Key{input::WindowsScanKey{0x1E, false}, true}}}; }
ControlMessage sync_input(uint64_t seq) { return msg::LeasedInput{1, InputEvent{seq, 0, input::StateSync{}}}; }

base::Task<ControlResult<>> send_one(std::shared_ptr<ControlSession> s, ControlMessage m) { co_return co_await queue_control_frame(*s->writer, m); }

struct Pending {
  std::shared_future<ControlResult<>> future;
  bool finished() const { return future.wait_for(0s) == std::future_status::ready; }
};

class WriterTest : public ::testing::Test {
 protected:
  base::Runtime rt{2};
  asio::strand<base::Executor> order = asio::make_strand(rt.executor());
  std::shared_ptr<FakeSendState> stream = std::make_shared<FakeSendState>();
  std::shared_ptr<transport::SessionMetrics> metrics = std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<ControlSession> session = create_control_session(rt.executor(), std::make_unique<FakeSendStream>(stream), metrics);

  // Callers start in call order on one strand; each has queued its frame before it first waits.
  Pending queue(ControlMessage m) {
    auto promise = std::make_shared<std::promise<ControlResult<>>>();
    Pending p{promise->get_future().share()};
    asio::co_spawn(order, send_one(session, std::move(m)), [promise](std::exception_ptr, ControlResult<> r) { promise->set_value(std::move(r)); });
    return p;
  }
  ControlResult<> result(const Pending& h) { return h.future.get(); }
  std::string text(const Pending& h) {
    auto r = result(h);
    return r ? "ok" : r.error().debug();
  }
  // Holds the stream and has the writer take a first heartbeat into its held write.
  Pending occupy_writer() {
    stream->hold();
    auto h = queue(msg::Heartbeat{0});
    EXPECT_TRUE(eventually([&] { return stream->started() == 1; }));
    return h;
  }
  std::pair<uint64_t, uint64_t> depths() { return control_queue_depths(*session); }
};

TEST_F(WriterTest, HighPriorityOvertakesQueuedInputAndInputIsBounded) {
  EXPECT_EQ(depths(), (std::pair<uint64_t, uint64_t>{0, 0}));
  auto first = occupy_writer();
  std::vector<Pending> inputs;
  for (uint64_t i = 1; i <= 256; ++i) inputs.push_back(queue(key_input(i)));
  ASSERT_TRUE(eventually([&] { return depths().second == 256; }));
  auto refused = queue(key_input(257));
  EXPECT_EQ(result(refused), std::unexpected(ControlError::backpressure()));
  std::vector<Pending> beats;
  for (uint64_t i = 1; i <= 5; ++i) beats.push_back(queue(msg::Heartbeat{i}));
  ASSERT_TRUE(eventually([&] { return depths() == std::pair<uint64_t, uint64_t>{5, 256}; }));

  stream->release();
  EXPECT_EQ(text(first), "ok");
  for (auto& h : beats) EXPECT_EQ(text(h), "ok");
  for (auto& h : inputs) EXPECT_EQ(text(h), "ok");
  auto written = stream->messages();
  ASSERT_EQ(written.size(), 1u + 5 + 256);
  for (uint64_t i = 0; i <= 5; ++i) EXPECT_EQ(written[i], ControlMessage(msg::Heartbeat{i}));
  for (uint64_t i = 1; i <= 256; ++i) EXPECT_EQ(written[5 + i], key_input(i));
  EXPECT_EQ(metrics->reliable_input_queue_peak.load(), 256u);
  EXPECT_EQ(metrics->high_priority_queue_peak.load(), 5u);
  EXPECT_EQ(metrics->reliable_frames_sent.load(), written.size());
  EXPECT_EQ(depths(), (std::pair<uint64_t, uint64_t>{0, 0}));
  // What was queued while the first write was held went in writes of at most 32 frames.
  EXPECT_EQ(stream->started(), 1u + (5 + 256 + kWriteBatchFrames - 1) / kWriteBatchFrames);
}

TEST_F(WriterTest, HighPriorityChannelWaitsForRoom) {
  auto first = occupy_writer();
  std::vector<Pending> beats;
  for (uint64_t i = 1; i <= 33; ++i) beats.push_back(queue(msg::Heartbeat{i}));
  ASSERT_TRUE(eventually([&] { return depths().first == 32; }));
  std::this_thread::sleep_for(5ms);  // the 33rd stays waiting, without an error
  EXPECT_FALSE(beats.back().finished());
  EXPECT_EQ(metrics->high_priority_queue_peak.load(), 32u);
  stream->release();
  for (auto& h : beats) EXPECT_EQ(text(h), "ok");
  auto written = stream->messages();
  ASSERT_EQ(written.size(), 34u);
  for (uint64_t i = 0; i <= 33; ++i) EXPECT_EQ(written[i], ControlMessage(msg::Heartbeat{i}));
  EXPECT_LE(metrics->high_priority_queue_peak.load(), 32u);
}

TEST_F(WriterTest, StateSnapshotsCoalesceOnlyAtTheTail) {
  auto first = occupy_writer();
  transport::record_pending_reliable_input(*metrics, 1, 100);
  transport::record_pending_reliable_input(*metrics, 2, 100);
  auto s1 = queue(sync_input(1));
  ASSERT_TRUE(eventually([&] { return depths().second == 1; }));
  auto s2 = queue(sync_input(2));
  EXPECT_EQ(text(s1), "ok");  // replaced, reported as written
  auto k3 = queue(key_input(3));
  ASSERT_TRUE(eventually([&] { return depths().second == 2; }));
  auto s4 = queue(sync_input(4));
  ASSERT_TRUE(eventually([&] { return depths().second == 3; }));
  {
    auto g = metrics->acks.lock();
    ASSERT_TRUE(g);
    ASSERT_EQ((*g)->pending_reliable.size(), 1u);  // the replaced snapshot awaits no acknowledgement
    EXPECT_EQ((*g)->pending_reliable.front().id, 2u);
  }
  stream->release();
  for (auto* h : {&first, &s2, &k3, &s4}) EXPECT_EQ(text(*h), "ok");
  EXPECT_EQ(stream->messages(), (std::vector<ControlMessage>{msg::Heartbeat{0}, sync_input(2), key_input(3), sync_input(4)}));
}

TEST_F(WriterTest, FullQueueStillTakesASnapshotReplacingTheTail) {
  auto first = occupy_writer();
  std::vector<Pending> inputs;
  for (uint64_t i = 1; i <= 255; ++i) inputs.push_back(queue(key_input(i)));
  inputs.push_back(queue(sync_input(256)));
  ASSERT_TRUE(eventually([&] { return depths().second == 256; }));
  auto replacing = queue(sync_input(257));
  EXPECT_TRUE(eventually([&] { return inputs.back().finished(); }));
  EXPECT_EQ(text(inputs.back()), "ok");
  inputs.pop_back();
  auto behind_key = queue(key_input(258));
  EXPECT_EQ(result(behind_key), std::unexpected(ControlError::backpressure()));
  stream->release();
  EXPECT_EQ(text(replacing), "ok");
  auto written = stream->messages();
  ASSERT_EQ(written.size(), 257u);
  EXPECT_EQ(written.back(), sync_input(257));
}

TEST_F(WriterTest, SnapshotBehindAKeyAtTheBoundIsRefused) {
  auto first = occupy_writer();
  std::vector<Pending> inputs;
  for (uint64_t i = 1; i <= 256; ++i) inputs.push_back(queue(key_input(i)));
  ASSERT_TRUE(eventually([&] { return depths().second == 256; }));
  EXPECT_EQ(result(queue(sync_input(300))), std::unexpected(ControlError::backpressure()));
  stream->release();
  for (auto& h : inputs) EXPECT_EQ(text(h), "ok");
}

TEST_F(WriterTest, AFailedWriteReachesEveryCallerItsWay) {
  auto first = occupy_writer();
  auto waiting_beat = queue(msg::Heartbeat{1});
  auto waiting_input = queue(key_input(1));
  ASSERT_TRUE(eventually([&] { return depths() == std::pair<uint64_t, uint64_t>{1, 1}; }));
  stream->fail("stream reset by peer");
  EXPECT_EQ(text(first), "Transport(\"ERR_TRANSPORT_CONTROL_TRANSPORT: stream reset by peer\")");
  EXPECT_EQ(text(waiting_beat), "Transport(\"控制流写入失败\")");
  EXPECT_EQ(text(waiting_input), "Transport(\"控制流写入失败\")");
  EXPECT_EQ(text(queue(key_input(2))), "Transport(\"控制流写入失败\")");
  EXPECT_EQ(text(queue(msg::Heartbeat{2})), "Transport(\"ERR_TRANSPORT_WRITE_TASK_STOPPED\")");
  EXPECT_EQ(metrics->reliable_frames_sent.load(), 0u);
}

TEST_F(WriterTest, AnUnencodableFrameFailsAloneAndTheWriterGoesOn) {
  auto big = queue(msg::FileOffer{std::string(kMaxControlPayload + 1, 'x')});
  EXPECT_EQ(text(big), "Transport(\"ERR_TRANSPORT_CONTROL_FRAME: 控制帧超过大小限制\")");
  EXPECT_EQ(text(queue(msg::Heartbeat{9})), "ok");
  EXPECT_EQ(stream->messages(), (std::vector<ControlMessage>{msg::Heartbeat{9}}));
}

TEST_F(WriterTest, ReleasingTheHandleWritesTheChannelFailsQueuedInputAndFinishes) {
  auto first = occupy_writer();
  auto beat = queue(msg::Heartbeat{1});
  auto input = queue(key_input(1));
  ASSERT_TRUE(eventually([&] { return depths() == std::pair<uint64_t, uint64_t>{1, 1}; }));
  // The spawned callers hold the session until they finish; keep only the writer's own release.
  auto writer = std::move(session->writer);
  session.reset();
  writer.reset();
  EXPECT_EQ(text(input), "Transport(\"控制流写任务已停止\")");
  stream->release();
  EXPECT_EQ(text(first), "ok");
  EXPECT_EQ(text(beat), "ok");
  EXPECT_TRUE(eventually([&] { return stream->is_finished(); }));
  EXPECT_EQ(stream->messages(), (std::vector<ControlMessage>{msg::Heartbeat{0}, msg::Heartbeat{1}}));
}

TEST_F(WriterTest, SendControlFrameSendsNothingWhileClosing) {
  session->closing->store(true);
  EXPECT_TRUE(rt.block_on(send_control_frame(*session, "{}")));
  session->closing->store(false);
  EXPECT_TRUE(rt.block_on(send_control_frame(*session, "{\"a\":1}")));
  EXPECT_EQ(stream->messages(), (std::vector<ControlMessage>{msg::FileOffer{"{\"a\":1}"}}));
}

TEST_F(WriterTest, PoisonedQueueLockRefusesInput) {
  session->writer->queue->lock.poison_for_test();
  EXPECT_EQ(text(queue(key_input(1))), "Transport(\"ERR_TRANSPORT_QUEUE_STATE_LOCKED\")");
  EXPECT_EQ(depths().second, 0u);
  session->writer->queue->lock.clear_poison();
}

}  // namespace
}  // namespace danvelo::control
