// The control session task over an in-memory stream pair with a scripted lease and pacer: every
// kind with its capability gate on and off, the handoff and cancel sequences, the physical
// placement timeout, the release-seen rule and the task's start and end.
#include "control/control_dispatcher.h"
#include "control/heartbeat.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>

#include "control/control_clock.h"
#include "control/control_hello.h"
#include "control_stream_fixture.h"
#include "fake_injector.h"

// GCC 12 misreads the coroutine frame's own allocator as a mismatch once a coroutine is inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace danvelo::control {
namespace {

using namespace testing;
using input::InputEvent;

constexpr uint64_t kAll = capability::kAll;
constexpr uint64_t kNoLease = kAll & ~capability::kInputLease;
constexpr uint64_t kNoAck = kAll & ~capability::kInputAppliedAck;
constexpr uint64_t kNoRevocation = kAll & ~capability::kTrustRevocation;

// A lease whose answers the test sets, recording every call.
class FakeLease final : public DispatcherLease {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<uint8_t> platform;
  ControlResult<> acquire_result, activate_result, renew_result, release_input_result, release_result, drop_result;
  ControlResult<bool> holder_result = true;
  ControlResult<bool> inject_result = true;

  bool offer_controller_platform(uint8_t p) override {
    std::lock_guard lk(mu);
    calls.push_back(fmt::format("platform {}", p));
    if (platform && *platform != p) return false;
    platform = p;
    return true;
  }
  ControlResult<> acquire(uint64_t e) override { return log(fmt::format("acquire {}", e), acquire_result); }
  ControlResult<> activate(uint64_t e) override { return log(fmt::format("activate {}", e), activate_result); }
  ControlResult<> renew(uint64_t e, uint64_t s) override { return log(fmt::format("renew {} {}", e, s), renew_result); }
  ControlResult<bool> is_holder(uint64_t e) override { return log(fmt::format("holder {}", e), holder_result); }
  ControlResult<> release_leased_input(uint64_t e) override { return log(fmt::format("release_input {}", e), release_input_result); }
  ControlResult<> release(uint64_t e) override { return log(fmt::format("release {}", e), release_result); }
  ControlResult<bool> inject(uint64_t e, const InputEvent& ev) override { return log(fmt::format("inject {} {}", e, ev.sequence), inject_result); }
  ControlResult<> drop() override { return log("drop", drop_result); }
  std::vector<std::string> taken() {
    std::lock_guard lk(mu);
    return std::exchange(calls, {});
  }

 private:
  template <class R>
  R log(std::string call, const R& r) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(call));
    return r;
  }
};

// What the scripted pacer does with a placement request.
enum class PacerAnswer { Success, Error, Drop, Silent };

struct Placement {
  uint8_t edge;
  double position;
  uint64_t epoch;
  PointerHandoffMode mode;
  bool operator==(const Placement&) const = default;
};

ControlMessage key(uint64_t seq) { return msg::LeasedInput{5, InputEvent{seq, 10, input::Key{input::WindowsScanKey{0x1E, false}, true}}}; }

base::Task<ControlResult<>> write_message(std::shared_ptr<net::quic::BiStream> bi, ControlMessage m) {
  auto frame = encode_control_frame(m);
  if (!frame) co_return std::unexpected(frame.error());
  auto w = co_await bi->send->write_all(*frame);
  if (!w) co_return transport_error(w.error());
  co_return ControlResult<>{};
}

base::Task<ControlResult<ControlMessage>> read_with_limit(std::shared_ptr<net::quic::BiStream> bi) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, 2s);
  auto r = co_await (read_control_frame(*bi->recv) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 1) co_return protocol_error("no frame within 2 s");
  co_return std::get<0>(std::move(r));
}

base::Task<std::shared_ptr<net::quic::BiStream>> open_and_greet(std::shared_ptr<net::quic::Connection> c) {
  auto bi = co_await c->open_bi();
  auto shared = std::make_shared<net::quic::BiStream>(std::move(*bi));
  co_await write_message(shared, msg::Heartbeat{0});
  co_return shared;
}

base::Task<std::shared_ptr<net::quic::BiStream>> accept_stream(std::shared_ptr<net::quic::Connection> c) {
  auto bi = co_await c->accept_bi();
  co_return std::make_shared<net::quic::BiStream>(std::move(*bi));
}

class DispatcherTest : public ::testing::Test {
 protected:
  ~DispatcherTest() override {
    stop_pacer = true;
    if (pacer.joinable()) pacer.join();
    set_control_clock_for_test(nullptr);
  }

  // Starts the task for a session that agreed `caps`; the peer's first frame is a heartbeat,
  // whose acknowledgement is read here.
  // With `real_lease` the task runs on the session's own lease state instead of the fake.
  void start(uint64_t caps, uint8_t peer_platform = 0, bool real_lease = false) {
    peer = rt.block_on(open_and_greet(pair.dialler));
    auto local = rt.block_on(accept_stream(pair.acceptor));
    session = create_control_session(rt.executor(), std::move(local->send), metrics);
    ASSERT_TRUE(store_negotiated_protocol(*session, {caps, 1, 6}));
    store_peer_runtime_platform(*session, peer_platform);
    DispatcherSeams seams{real_lease ? session_lease_seam(session->lease, injector) : lease, hooks};
    task = base::spawn(rt.executor(), control_session_task(session, std::move(local->recv), seams));
    EXPECT_EQ(next(), ControlMessage(msg::HeartbeatAck{0}));
    lease->taken();
  }
  void send(const ControlMessage& m) { ASSERT_TRUE(rt.block_on(write_message(peer, m))); }
  ControlMessage next() {
    auto r = rt.block_on(read_with_limit(peer));
    EXPECT_TRUE(r) << r.error().debug();
    return r ? *r : ControlMessage(msg::FileListRequest{});
  }
  // Sends `m` and a heartbeat; the frames the peer receives before that heartbeat's answer.
  std::vector<ControlMessage> exchange(const ControlMessage& m) {
    send(m);
    send(msg::Heartbeat{99});
    std::vector<ControlMessage> got;
    for (;;) {
      auto f = next();
      if (f == ControlMessage(msg::HeartbeatAck{99}) || got.size() > 10) return got;
      got.push_back(f);
    }
  }
  // Sends `m` and returns how the task ended.
  std::string ends_with(const ControlMessage& m) {
    send(m);
    return ended();
  }
  std::string ended() {
    auto r = rt.block_on(task.join());
    if (!r) return "task " + r.error().text;
    return *r ? "ok" : r->error().display();
  }
  void run_pacer(PacerAnswer answer) {
    pacer = std::thread([this, answer] {
      while (!stop_pacer) {
        if (auto req = take_pending_pointer_handoff(*session)) {
          {
            std::lock_guard lk(placements_mu);
            placements.push_back({req->edge, req->position, req->epoch, req->mode});
          }
          switch (answer) {
            case PacerAnswer::Success: req->reply.send(base::ok()); break;
            case PacerAnswer::Error: req->reply.send(base::fail("cursor warp failed")); break;
            case PacerAnswer::Drop: break;  // the request (and its reply) goes away unanswered
            case PacerAnswer::Silent: held.push_back(std::move(*req)); break;
          }
        }
        std::this_thread::sleep_for(200us);
      }
    });
  }
  std::vector<Placement> taken_placements() {
    std::lock_guard lk(placements_mu);
    return std::exchange(placements, {});
  }

  RecordingInjector injector;
  base::Runtime rt{2};
  SimPair pair{rt};
  std::shared_ptr<transport::SessionMetrics> metrics = std::make_shared<transport::SessionMetrics>();
  std::shared_ptr<FakeLease> lease = std::make_shared<FakeLease>();
  DispatcherHooks hooks;
  std::shared_ptr<net::quic::BiStream> peer;
  std::shared_ptr<ControlSession> session;
  base::TaskHandle<ControlResult<>> task;
  std::thread pacer;
  std::atomic<bool> stop_pacer{false};
  std::mutex placements_mu;
  std::vector<Placement> placements;
  std::vector<PointerHandoffRequest> held;
};

// Frames that end the session, with the capability mask in force.
TEST_F(DispatcherTest, BreachesEndTheSession) {
  struct Case {
    uint64_t caps;
    ControlMessage frame;
    std::string text;
  };
  const std::string f = "ERR_TRANSPORT_CONTROL_FRAME: ";
  const Case cases[] = {
      {kAll, msg::Hello{1, 6, kAll}, f + "控制流握手帧不能重复"},
      {kAll, msg::HelloAck{1, 6, kAll}, f + "控制流握手帧不能重复"},
      {kAll, own_runtime_summary(), f + "控制流握手帧不能重复"},
      {kAll, msg::UnleasedInput{InputEvent{1, 1, input::Wheel{0, 1}}}, f + "输入缺少安全交接代次，请升级对端"},
      {kNoAck, msg::InputAppliedAck{AckChannel::Reliable, 1}, f + "远端发送了未协商的输入注入确认"},
      {kAll, msg::LegacyPointerHandoff{EdgeDirection::Left}, f + "旧版指针交接没有输入租约，请升级对端"},
      {kNoLease, msg::LegacyPointerHandoff{EdgeDirection::Left}, f + "远端发送了未协商的指针边缘交接"},
      {kAll, msg::LegacyReturnEdge{EdgeDirection::Top}, f + "旧版返回边缘没有交接代次"},
      {kNoLease, msg::LegacyReturnEdge{EdgeDirection::Top}, f + "远端发送了未协商的指针边缘返回"},
      {kNoRevocation, msg::TrustRevocation{}, f + "远端发送了未协商的可信关系撤销"},
      {kNoRevocation, msg::TrustRevocationAck{}, f + "远端发送了未协商的可信关系撤销确认"},
      {kNoLease, msg::PointerHandoff{1, EdgeDirection::Left, 0}, f + "未协商输入租约"},
      {kNoLease, msg::HandoffCancel{1}, f + "未协商输入租约"},
      {kNoLease, msg::HandoffResult{1, true, std::nullopt}, f + "未协商输入租约"},
      {kNoLease, key(1), f + "未协商输入租约"},
      {kNoLease, msg::ReturnEdge{1, EdgeDirection::Left, 0}, f + "未协商输入租约"},
      {kNoLease, msg::LeaseRenew{1, 1}, f + "未协商输入租约"},
      {kNoLease, msg::LeaseRenewAck{1, 1, true}, f + "未协商输入租约"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(control_message_name(c.frame));
    pair = SimPair(rt);
    lease = std::make_shared<FakeLease>();
    start(c.caps);
    EXPECT_EQ(ends_with(c.frame), c.text);
    EXPECT_EQ(lease->taken(), (std::vector<std::string>{"drop", "drop"}));  // the task's drop, then the guard's
  }
}

TEST_F(DispatcherTest, RepliesAndNotices) {
  std::vector<std::string> applied, offers, deletes;
  bool sync_on = false;
  hooks.clipboard_sync_enabled = [&] { return sync_on; };
  hooks.apply_remote_text = [&](const std::string& t) { applied.push_back(t); };
  hooks.on_peer_file_offer = [&](const std::string& t) { offers.push_back(t); };
  hooks.on_peer_file_deleted = [&](const std::string& t) { deletes.push_back(t); };
  std::optional<std::vector<base::Result<std::string>>> files;
  hooks.list_shared_files = [&] { return files; };
  start(kAll);

  // Clipboard text with the switch off is not applied, but still counts as a received frame.
  const uint64_t before = metrics->reliable_frames_received.load();
  EXPECT_TRUE(exchange(msg::ClipboardText{"one"}).empty());
  EXPECT_EQ(metrics->reliable_frames_received.load(), before + 2);
  sync_on = true;
  EXPECT_TRUE(exchange(msg::ClipboardText{"two"}).empty());
  EXPECT_EQ(applied, (std::vector<std::string>{"two"}));
  // An answer to a heartbeat runs the waiters of it and of the earlier ones, once.
  int answered = 0;
  ASSERT_TRUE(rt.block_on(queue_heartbeat_then(*session, [&] { ++answered; })));
  const auto heartbeat = next();
  ASSERT_TRUE(std::holds_alternative<msg::Heartbeat>(heartbeat));
  EXPECT_TRUE(exchange(msg::HeartbeatAck{std::get<msg::Heartbeat>(heartbeat).sequence + 1}).empty());
  EXPECT_TRUE(exchange(msg::HeartbeatAck{std::get<msg::Heartbeat>(heartbeat).sequence + 2}).empty());
  EXPECT_EQ(answered, 1);
  EXPECT_TRUE(exchange(msg::FileOffer{"{\"a\":1}"}).empty());
  EXPECT_TRUE(exchange(msg::FileDelete{"a"}).empty());
  EXPECT_EQ(offers, (std::vector<std::string>{"{\"a\":1}"}));
  EXPECT_EQ(deletes, (std::vector<std::string>{"a"}));
  // No registry: nothing; a registry: one offer per entry that serialised.
  EXPECT_TRUE(exchange(msg::FileListRequest{}).empty());
  files.emplace();
  files->push_back(std::string("{\"f\":1}"));
  files->push_back(base::fail("unserialisable"));
  files->push_back(std::string("{\"f\":2}"));
  EXPECT_EQ(exchange(msg::FileListRequest{}), (std::vector<ControlMessage>{msg::FileOffer{"{\"f\":1}"}, msg::FileOffer{"{\"f\":2}"}}));

  // Renewals answer renewed or not, and the session goes on either way.
  EXPECT_EQ(exchange(msg::LeaseRenew{5, 1}), (std::vector<ControlMessage>{msg::LeaseRenewAck{5, 1, true}}));
  lease->renew_result = protocol_error("ERR_TRANSPORT_LEASE_EXPIRED");
  EXPECT_EQ(exchange(msg::LeaseRenew{5, 1}), (std::vector<ControlMessage>{msg::LeaseRenewAck{5, 1, false}}));
  // Leased input: acknowledged only when injected.
  EXPECT_EQ(exchange(key(7)), (std::vector<ControlMessage>{msg::InputAppliedAck{AckChannel::Reliable, 7}}));
  lease->inject_result = false;
  EXPECT_TRUE(exchange(key(8)).empty());
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"renew 5 1", "renew 5 1", "inject 5 7", "inject 5 8"}));

  // Acknowledgements wake their waiters (the permit is kept for a later wait).
  EXPECT_TRUE(exchange(msg::ReleaseAck{}).empty());
  EXPECT_TRUE(exchange(msg::DisconnectAck{}).empty());
  EXPECT_TRUE(exchange(msg::TrustRevocationAck{}).empty());
  EXPECT_TRUE(rt.block_on(session->release_acked->wait()));
  EXPECT_TRUE(rt.block_on(session->disconnect_acked->wait()));
  EXPECT_TRUE(rt.block_on(session->trust_revocation_acked->wait()));

  // Input-applied acknowledgements complete the pending samples.
  transport::record_pending_reliable_input(*metrics, 40, 0);
  transport::record_pending_pointer(*metrics, 41, control_clock()->now());
  EXPECT_TRUE(exchange(msg::InputAppliedAck{AckChannel::Reliable, 40}).empty());
  EXPECT_TRUE(exchange(msg::InputAppliedAck{AckChannel::Datagram, 41}).empty());
  {
    auto g = metrics->acks.lock();
    EXPECT_TRUE((*g)->pending_reliable.empty());
    EXPECT_TRUE((*g)->pending_pointer.empty());
    EXPECT_EQ((*g)->input_applied.size(), 1u);  // the reliable one, sent at time 0, is beyond the 10 s bound
  }

  // Controller side: handoff results and renewal acknowledgements reach their waiters.
  auto [handoff_tx, handoff_rx] = base::one_shot<base::Status>();
  (*session->shared->pending_handoff_results.lock())->emplace(std::pair<uint64_t, bool>{5, true}, std::move(handoff_tx));
  EXPECT_TRUE(exchange(msg::HandoffResult{5, false, std::nullopt}).empty());  // nobody waits for (5, cancel)
  EXPECT_TRUE(exchange(msg::HandoffResult{5, true, "ERR_TRANSPORT_CONTROL_FRAME: x"}).empty());
  auto handoff = rt.block_on(handoff_rx.receive());
  ASSERT_TRUE(handoff);
  EXPECT_EQ(*handoff, base::Status(base::fail("ERR_TRANSPORT_CONTROL_FRAME: x")));
  auto [renew_tx, renew_rx] = base::one_shot<bool>();
  **session->shared->pending_lease_renewal.lock() = PendingLeaseRenewal{5, 3, std::move(renew_tx)};
  EXPECT_TRUE(exchange(msg::LeaseRenewAck{5, 2, true}).empty());  // another sequence: ignored
  EXPECT_TRUE(session->shared->pending_lease_renewal.lock().value()->has_value());
  EXPECT_TRUE(exchange(msg::LeaseRenewAck{5, 3, true}).empty());
  auto renewed = rt.block_on(renew_rx.receive());
  EXPECT_TRUE(renewed && *renewed);

  // Return edges count only for the current controller epoch.
  session->shared->controller_epoch->store(9);
  EXPECT_TRUE(exchange(msg::ReturnEdge{8, EdgeDirection::Right, 500'000}).empty());
  EXPECT_EQ(take_peer_boundary(*session), (std::pair<uint8_t, double>{kNoEdge, 0.0}));
  EXPECT_TRUE(exchange(msg::ReturnEdge{9, EdgeDirection::Right, 250'000}).empty());
  EXPECT_EQ(take_peer_boundary(*session), (std::pair<uint8_t, double>{1, 0.25}));
  EXPECT_EQ(take_peer_boundary(*session), (std::pair<uint8_t, double>{kNoEdge, 0.0}));
}

TEST_F(DispatcherTest, LeasedInputWithoutAckCapabilityAndInjectionFailure) {
  start(kNoAck);
  EXPECT_TRUE(exchange(key(1)).empty());
  lease->inject_result = std::unexpected(ControlError::injection("operating system accepted 0 of 1 input events"));
  EXPECT_EQ(ends_with(key(2)), "ERR_TRANSPORT_INJECTION: operating system accepted 0 of 1 input events");
}

TEST_F(DispatcherTest, HandoffAndCancelSequences) {
  start(kAll);
  run_pacer(PacerAnswer::Success);
  EXPECT_EQ(exchange(msg::PointerHandoff{5, EdgeDirection::Right, 250'000}),
            (std::vector<ControlMessage>{msg::HandoffResult{5, true, std::nullopt}}));
  EXPECT_EQ(taken_placements(), (std::vector<Placement>{{1, 0.25, 5, PointerHandoffMode::Handoff}}));
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"acquire 5", "activate 5"}));
  EXPECT_EQ(session->controller_edge->load(), 2);

  // The same epoch again, and an older one, are refused; the session goes on.
  EXPECT_EQ(exchange(msg::PointerHandoff{5, EdgeDirection::Right, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{5, true, "ERR_TRANSPORT_CONTROL_FRAME: 交接代次重复或已过期"}}));
  EXPECT_EQ(exchange(msg::PointerHandoff{4, EdgeDirection::Right, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{4, true, "ERR_TRANSPORT_CONTROL_FRAME: 交接代次重复或已过期"}}));
  EXPECT_TRUE(lease->taken().empty());

  // Cancel of the held lease: keys released, the pacer answers the cancel, the lease is freed.
  EXPECT_EQ(exchange(msg::HandoffCancel{5}), (std::vector<ControlMessage>{msg::HandoffResult{5, false, std::nullopt}}));
  EXPECT_EQ(taken_placements(), (std::vector<Placement>{{kNoEdge, 0.0, 5, PointerHandoffMode::Cancel}}));
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"holder 5", "release_input 5", "release 5"}));
  EXPECT_EQ(session->controller_edge->load(), 0);
  // A cancel for an accepted epoch no longer held: success, nothing to undo.
  lease->holder_result = false;
  EXPECT_EQ(exchange(msg::HandoffCancel{3}), (std::vector<ControlMessage>{msg::HandoffResult{3, false, std::nullopt}}));
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"holder 3"}));
  EXPECT_TRUE(taken_placements().empty());
  // A cancel above every accepted epoch.
  EXPECT_EQ(exchange(msg::HandoffCancel{6}),
            (std::vector<ControlMessage>{msg::HandoffResult{6, false, "ERR_TRANSPORT_CONTROL_FRAME: 取消交接代次不匹配"}}));

  // A lease conflict is reported, and its epoch still counts as accepted.
  lease->acquire_result = protocol_error("ERR_TRANSPORT_LEASE_CONFLICT");
  EXPECT_EQ(exchange(msg::PointerHandoff{7, std::nullopt, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{7, true, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_LEASE_CONFLICT"}}));
  lease->acquire_result = {};
  EXPECT_EQ(exchange(msg::PointerHandoff{7, std::nullopt, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{7, true, "ERR_TRANSPORT_CONTROL_FRAME: 交接代次重复或已过期"}}));
  // The holder test failing (a poisoned registry) ends the session.
  lease->holder_result = protocol_error("ERR_TRANSPORT_LEASE_EXPIRED");
  EXPECT_EQ(ends_with(msg::HandoffCancel{7}), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_LEASE_EXPIRED");
}

TEST_F(DispatcherTest, FailedPlacementDropsTheLease) {
  start(kAll);
  run_pacer(PacerAnswer::Error);
  EXPECT_EQ(exchange(msg::PointerHandoff{5, EdgeDirection::Top, 1'000'000}),
            (std::vector<ControlMessage>{msg::HandoffResult{5, true, "ERR_TRANSPORT_INJECTION: cursor warp failed"}}));
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"acquire 5", "drop"}));
  EXPECT_EQ(session->controller_edge->load(), 0);
  // A failing drop after a failed placement ends the session without a reply.
  lease->drop_result = std::unexpected(ControlError::injection("release failed"));
  send(msg::PointerHandoff{6, EdgeDirection::Top, 0});
  EXPECT_EQ(ended(), "ERR_TRANSPORT_INJECTION: release failed");
}

TEST_F(DispatcherTest, PlacementDroppedByThePacer) {
  start(kAll);
  run_pacer(PacerAnswer::Drop);
  EXPECT_EQ(exchange(msg::PointerHandoff{5, EdgeDirection::Left, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{5, true, "ERR_TRANSPORT_CONTROL_FRAME: 物理指针交接已取消"}}));
}

TEST_F(DispatcherTest, PlacementTimeoutClearsItsOwnRequest) {
  auto clock = std::make_shared<ManualControlClock>();
  set_control_clock_for_test(clock);
  start(kAll);
  send(msg::PointerHandoff{5, EdgeDirection::Left, 0});
  ASSERT_TRUE(eventually([&] { return clock->sleepers_until(clock->now() + kPointerHandoffTimeout) == 1; }));
  clock->advance(kPointerHandoffTimeout);
  EXPECT_EQ(next(), ControlMessage(msg::HandoffResult{5, true, "ERR_TRANSPORT_CONTROL_FRAME: 物理指针交接超时"}));
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"acquire 5", "drop"}));
  EXPECT_FALSE(take_pending_pointer_handoff(*session).has_value());
  // The next handoff reaches the pacer instead of finding the slot taken.
  run_pacer(PacerAnswer::Success);
  EXPECT_EQ(exchange(msg::PointerHandoff{6, EdgeDirection::Left, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{6, true, std::nullopt}}));
}

TEST_F(DispatcherTest, ReleaseSeenTurnsStreamEndIntoSuccess) {
  start(kAll);
  EXPECT_FALSE(session->shared->peer_ended.load());
  EXPECT_EQ(exchange(msg::Release{}), (std::vector<ControlMessage>{msg::ReleaseAck{}}));
  EXPECT_TRUE(session->closing->load());
  EXPECT_TRUE(session->shared->peer_ended.load());  // the peer's end in order: its lease is gone
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"drop"}));
  // Handoffs are refused while closing.
  EXPECT_EQ(exchange(msg::PointerHandoff{5, EdgeDirection::Left, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{5, true, "ERR_TRANSPORT_CONTROL_FRAME: 交接代次重复或已过期"}}));
  (void)peer->send->finish();
  EXPECT_EQ(ended(), "ok");
}

// A frame that arrives after the peer was silent past the heartbeat's limit (it waited out this
// side's sleep) ends the session as the heartbeat would have, and marks it lapsed; frames within
// the limit do not.
TEST_F(DispatcherTest, AFrameAfterASilencePastTheLimitEndsTheSession) {
  auto clock = std::make_shared<ManualControlClock>();
  set_control_clock_for_test(clock);
  start(kAll);
  **session->last_received->lock() = clock->now();
  uint64_t sequence = 1;
  for (std::chrono::seconds silence : {std::chrono::seconds(1), kHeartbeatSilenceLimit - std::chrono::seconds(1)}) {
    clock->advance(silence);
    EXPECT_EQ(exchange(msg::Heartbeat{sequence}), (std::vector<ControlMessage>{msg::HeartbeatAck{sequence}}));
    EXPECT_FALSE(session->lapsed->load());
    ++sequence;
  }
  clock->advance(kHeartbeatSilenceLimit + std::chrono::seconds(1));
  EXPECT_EQ(ends_with(msg::Heartbeat{sequence}), "ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_HEARTBEAT_TIMEOUT");
  EXPECT_TRUE(session->lapsed->load());
}

TEST_F(DispatcherTest, InputAfterReleaseEndsTheSession) {
  start(kAll);
  EXPECT_EQ(exchange(msg::TrustRevocation{}), (std::vector<ControlMessage>{msg::TrustRevocationAck{}}));
  EXPECT_TRUE(session->trust_revoked->load());
  EXPECT_TRUE(session->shared->peer_ended.load());
  EXPECT_EQ(ends_with(msg::UnleasedInput{InputEvent{1, 1, input::Wheel{0, 1}}}), "ERR_TRANSPORT_CONTROL_FRAME: 远端释放后仍发送输入");
}

TEST_F(DispatcherTest, StreamEndWithoutReleaseIsATransportError) {
  start(kAll);
  EXPECT_EQ(exchange(msg::Disconnect{}), (std::vector<ControlMessage>{msg::DisconnectAck{}}));
  EXPECT_TRUE(session->remote_disconnected->load());
  EXPECT_TRUE(session->shared->peer_ended.load());
  // Disconnect counts as released too; a fresh session shows the plain case.
  (void)peer->send->finish();
  EXPECT_EQ(ended(), "ok");
  pair = SimPair(rt);
  start(kAll);
  (void)peer->send->finish();
  EXPECT_TRUE(ended().starts_with("ERR_TRANSPORT_CONTROL_TRANSPORT: "));
}

TEST_F(DispatcherTest, BadHeaderEndsTheSession) {
  start(kAll);
  static constexpr std::array<uint8_t, 10> kBadMagic{'K', 'V', 'C', '2', 1, 48, 0, 0, 0, 8};
  EXPECT_TRUE(rt.block_on([](std::shared_ptr<net::quic::BiStream> bi) -> base::Task<bool> {
    auto w = co_await bi->send->write_all(kBadMagic);
    co_return w.has_value();
  }(peer)));
  EXPECT_EQ(ended(), "ERR_TRANSPORT_CONTROL_FRAME: 控制帧魔数无效");
}

TEST_F(DispatcherTest, StartAndEndOfTheTask) {
  lease->platform = 2;  // set by an earlier session to another platform
  peer = rt.block_on(open_and_greet(pair.dialler));
  auto local = rt.block_on(accept_stream(pair.acceptor));
  session = create_control_session(rt.executor(), std::move(local->send), metrics);
  store_peer_runtime_platform(*session, 0);
  DispatcherSeams seams{lease, hooks};
  auto r = rt.block_on(control_session_task(session, std::move(local->recv), seams));
  EXPECT_EQ(r.error().display(), "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_CONTROLLER_PLATFORM_CHANGED");
  EXPECT_EQ(lease->taken(), (std::vector<std::string>{"platform 0"}));  // no dispatcher, no drop

  // A failing final drop replaces the dispatcher's result.
  pair = SimPair(rt);
  lease = std::make_shared<FakeLease>();
  start(kAll);
  lease->drop_result = std::unexpected(ControlError::injection("release failed"));
  EXPECT_EQ(exchange(msg::Heartbeat{1}), (std::vector<ControlMessage>{msg::HeartbeatAck{1}}));
  (void)peer->send->finish();
  EXPECT_EQ(ended(), "ERR_TRANSPORT_INJECTION: release failed");
}

// The same task over the session's real lease: a conflict with another session's lease is
// reported and the epoch counts; after that lease is gone, the handoff, leased input and the
// end of the task go through the registry and the injector.
TEST_F(DispatcherTest, RealLeaseThroughItsSeam) {
  auto& registry = process_input_lease_registry();
  registry.reset_for_test();
  auto other = std::make_shared<InputLeaseState>();
  ASSERT_TRUE(acquire_input_lease(*other, 3));
  start(kAll, 0, true);
  run_pacer(PacerAnswer::Success);
  EXPECT_EQ(exchange(msg::PointerHandoff{5, EdgeDirection::Left, 0}),
            (std::vector<ControlMessage>{msg::HandoffResult{5, true, "ERR_TRANSPORT_CONTROL_FRAME: ERR_TRANSPORT_LEASE_CONFLICT"}}));
  ASSERT_TRUE(drop_input_lease(*other, injector));
  EXPECT_EQ(exchange(msg::PointerHandoff{6, EdgeDirection::Left, 500'000}),
            (std::vector<ControlMessage>{msg::HandoffResult{6, true, std::nullopt}}));
  EXPECT_TRUE(registry.snapshot().held);
  EXPECT_EQ(registry.snapshot().holder_id, session->lease->id());
  ControlMessage k = msg::LeasedInput{6, InputEvent{1, 10, input::Key{input::WindowsScanKey{0x1E, false}, true}}};
  EXPECT_EQ(exchange(k), (std::vector<ControlMessage>{msg::InputAppliedAck{AckChannel::Reliable, 1}}));
  // Input for another epoch is dropped silently.
  ControlMessage stale = msg::LeasedInput{5, InputEvent{2, 10, input::Key{input::WindowsScanKey{0x1F, false}, true}}};
  EXPECT_TRUE(exchange(stale).empty());
  ASSERT_EQ(injector.payloads().size(), 1u);
  (void)peer->send->finish();
  EXPECT_TRUE(ended().starts_with("ERR_TRANSPORT_CONTROL_TRANSPORT: "));
  // The end of the task released the held key and freed the registry.
  EXPECT_FALSE(registry.snapshot().held);
  auto payloads = injector.payloads();
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_EQ(payloads[1], input::InputPayload(input::Key{input::WindowsScanKey{0x1E, false}, false}));
}

}  // namespace
}  // namespace danvelo::control
