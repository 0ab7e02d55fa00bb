#include "commands/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace danvelo::commands {
namespace {
namespace json = base::json;

std::vector<QueuedEvent> drain_all(EventQueue& q) {
  std::vector<QueuedEvent> out;
  while (q.drain(1000, [&](const QueuedEvent& e) { out.push_back(e); }) > 0) {
  }
  return out;
}

TEST(EventQueue, SerialisesAtEmissionAndKeepsOrder) {
  EventQueue q;
  json::Value status = {{"phase", "local"}, {"lastError", nullptr}};
  EXPECT_TRUE(q.emit("sharing-status-changed", status));
  status["phase"] = "remote";  // later changes do not reach the queued event
  EXPECT_TRUE(q.emit("transfer-peer-file-refreshed", nullptr));
  EXPECT_TRUE(q.emit("transfer-peer-file-deleted", "0123"));
  auto events = drain_all(q);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "sharing-status-changed");
  EXPECT_EQ(events[0].payload, R"({"phase":"local","lastError":null})");
  EXPECT_EQ(events[1].payload, "null");
  EXPECT_EQ(events[2].payload, R"("0123")");
}

TEST(EventQueue, RefusesBadNamesAndDropsWhenFull) {
  EventQueue q(2);
  for (const char* bad : {"", "has space", "new\nline", "<b>"}) EXPECT_FALSE(q.emit(bad, nullptr)) << bad;
  EXPECT_TRUE(q.emit("deep-link://new-url", nullptr));
  EXPECT_TRUE(q.emit("a_b:C-9", nullptr));
  EXPECT_FALSE(q.emit("third", nullptr));
  EXPECT_EQ(q.dropped(), 1u);
  EXPECT_EQ(q.pending(), 2u);
  EXPECT_EQ(q.drain(1, [](const QueuedEvent&) {}), 1u) << "bounded batch";
  EXPECT_EQ(q.pending(), 1u);
}

// The waker runs once per empty-to-full transition, outside the queue's lock, so an emitter
// that holds its own lock and a waker that takes another never deadlock, and the drain
// happens on the consumer's own thread.
TEST(EventQueue, WakesTheConsumerWithoutReentering) {
  EventQueue q;
  std::mutex m;
  std::condition_variable cv;
  int wakes = 0;
  q.set_waker([&] {
    (void)q.pending();  // would deadlock if the waker ran under the queue's lock
    std::lock_guard lock(m);
    ++wakes;
    cv.notify_all();
  });
  std::atomic<size_t> delivered{0};
  std::thread::id consumer_thread;
  std::thread consumer([&] {
    consumer_thread = std::this_thread::get_id();
    std::unique_lock lock(m);
    while (delivered < 1000) {
      cv.wait_for(lock, std::chrono::milliseconds(20));
      lock.unlock();
      while (q.drain(64, [&](const QueuedEvent&) {
        EXPECT_EQ(std::this_thread::get_id(), consumer_thread);
        ++delivered;
      }) > 0) {
      }
      lock.lock();
    }
  });
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t)
    producers.emplace_back([&] {
      for (int i = 0; i < 250; ++i) EXPECT_TRUE(q.emit("tick", i));
    });
  for (auto& p : producers) p.join();
  consumer.join();
  EXPECT_EQ(delivered.load(), 1000u);
  EXPECT_GE(wakes, 1);
  EXPECT_LE(wakes, 1000);
}

TEST(EventQueue, WakerSetLateSeesWaitingEvents) {
  EventQueue q;
  EXPECT_TRUE(q.emit("early", nullptr));
  int wakes = 0;
  q.set_waker([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(q.emit("second", nullptr));
  EXPECT_EQ(wakes, 1) << "queue was not empty";
  drain_all(q);
  EXPECT_TRUE(q.emit("third", nullptr));
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace danvelo::commands
