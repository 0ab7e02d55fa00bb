// Trust-revocation and file notices.
#include "control/peer_notices.h"

#include "control_pair.h"

namespace danvelo::control {
namespace {

using namespace std::chrono_literals;
using Close = testing::RecordingConnection::Close;

class PeerNoticesTest : public testing::ControlPairTest {
 protected:
  base::TaskHandle<int> notify() {
    return spawn([](std::shared_ptr<net::quic::Connection> c, std::shared_ptr<ControlSession> s) -> base::Task<int> {
      co_await notify_peer_release_task(std::move(c), std::move(s));
      co_return 0;
    }(connection_, session_));
  }
  std::shared_ptr<testing::RecordingConnection> connection_ = std::make_shared<testing::RecordingConnection>();
};

TEST_F(PeerNoticesTest, AcknowledgedNoticeByCapability) {
  struct Case {
    uint64_t capabilities;
    bool revocation;
  };
  for (const auto& c : {Case{capability::kAll, true}, Case{capability::kAll & ~capability::kTrustRevocation, false}}) {
    open(c.capabilities);
    connection_ = std::make_shared<testing::RecordingConnection>();
    session_->sender_stream->state.last_sequence = 9;
    auto task = notify();
    settle();
    EXPECT_TRUE(session_->closing->load());
    auto frames = sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(std::holds_alternative<msg::TrustRevocation>(frames[0]), c.revocation);
    EXPECT_EQ(std::holds_alternative<msg::Release>(frames[0]), !c.revocation);
    EXPECT_TRUE(connection_->closes().empty());
    advance(700ms);
    if (c.revocation) deliver(msg::TrustRevocationAck{});
    else deliver(msg::ReleaseAck{});
    ASSERT_TRUE(task.finished());
    EXPECT_EQ(connection_->closes(), (std::vector<Close>{{1, "trust revoked"}}));
    EXPECT_EQ(session_->sender_stream->state, input::InputStreamState{});
  }
  EXPECT_EQ(log().find("notify peer trust revocation failed"), std::string::npos);
}

TEST_F(PeerNoticesTest, UnacknowledgedNoticeIsLoggedAndTheConnectionClosed) {
  struct Case {
    uint64_t capabilities;
    const char* code;
  };
  const Case cases[] = {{capability::kAll, "ERR_TRANSPORT_STOP_PAIR_ACK_TIMEOUT"},
                        {capability::kRequired, "ERR_TRANSPORT_RELEASE_ACK_TIMEOUT"}};
  for (const auto& c : cases) {
    open(c.capabilities);
    connection_ = std::make_shared<testing::RecordingConnection>();
    auto task = notify();
    advance(740ms);
    EXPECT_FALSE(task.finished());
    advance(10ms);
    ASSERT_TRUE(task.finished());
    EXPECT_NE(log().find(std::string("notify peer trust revocation failed error=ERR_TRANSPORT_CONTROL_TRANSPORT: ") + c.code),
              std::string::npos);
    EXPECT_EQ(connection_->closes(), (std::vector<Close>{{1, "trust revoked"}}));
  }
}

TEST_F(PeerNoticesTest, StalledWriterGivesTheSendTimeoutAndNoAckWait) {
  open(capability::kAll);
  out_->set_stalled(true);
  auto task = notify();
  advance(750ms);
  ASSERT_TRUE(task.finished());
  EXPECT_NE(log().find("error=ERR_TRANSPORT_CONTROL_TRANSPORT: ERR_TRANSPORT_STOP_PAIR_SEND_TIMEOUT"), std::string::npos);
  EXPECT_EQ(connection_->closes(), (std::vector<Close>{{1, "trust revoked"}}));
}

TEST_F(PeerNoticesTest, FileNoticesAreSentUnlessClosing) {
  open(capability::kAll);
  for (bool closing : {false, true}) {
    session_->closing->store(closing);
    spawn([](std::shared_ptr<ControlSession> s) -> base::Task<int> {
      std::string offer = "{\"fileId\":\"a\"}", withdrawn = "{\"fileId\":\"b\"}";
      co_await send_file_offer_task(s, std::move(offer));
      co_await send_file_delete(s, std::move(withdrawn));
      co_await request_peer_file_list(s);
      co_return 0;
    }(session_));
    settle();
    auto frames = sent();
    if (closing) {
      EXPECT_TRUE(frames.empty());
    } else {
      ASSERT_EQ(frames.size(), 3u);
      EXPECT_EQ(std::get<msg::FileOffer>(frames[0]).text, "{\"fileId\":\"a\"}");
      EXPECT_EQ(std::get<msg::FileDelete>(frames[1]).text, "{\"fileId\":\"b\"}");
      EXPECT_TRUE(std::holds_alternative<msg::FileListRequest>(frames[2]));
    }
  }
}

}  // namespace
}  // namespace danvelo::control
