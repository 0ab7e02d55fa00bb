// Two transfer endpoints in one process on the real QUIC backend, A on 127.0.0.1 and B on
// 127.0.0.2 with the same port, each with its own identity, trusted store and a transport
// service whose session table says who is connected: downloads end to end, connection reuse and
// replacement, the identity proofs refusing strangers, revocation, the binding of an offer to
// the device that made it, and downloads that end with the uploader's last session.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <gmock/gmock.h>
#include <map>
#include <gtest/gtest.h>

#include "identity/identity_store.h"
#include "pairing/trusted_store.h"
#include "platform/sim/sim_key_protection.h"
#include "transfer/net/shared_files.h"
#include "transfer/net/transfer_auth.h"
#include "transfer/net/transfer_download.h"
#include "transfer/net/transfer_endpoint.h"
#include "transfer/net/transfer_protocol.h"
#include "support/held_udp_port.h"
#include "transfer_net_fixture.h"
#include "transport/transport_service.h"

namespace danvelo::transfer {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace testing;

struct Computer {
  ::danvelo::testing::TempDir dir;
  std::shared_ptr<identity::IdentityStore> identity;
  std::shared_ptr<pairing::TrustedDeviceStore> store;
  std::shared_ptr<TransferCache> cache;
  transport::TransportServiceHandle transport;
  TransferEndpointHandle state;
  std::string id;

  // `transfer_hooks`: the transport tells the transfer side (through the process-wide endpoint)
  // when a session ends, as at start-up.
  Computer(base::Runtime& rt, runtime::AppHandle* app, const base::Clock& clock, bool transfer_hooks = false) {
    platform::sim::SimKeyProtection protection;
    identity = std::make_shared<identity::IdentityStore>(*identity::load_or_create_identity(dir.path(), protection, clock));
    store = *pairing::load_trusted_store(dir.path());
    cache = *load_transfer_cache(dir.path());
    transport::TransportServiceOptions options;
    if (transfer_hooks) install_transfer_transport_hooks(options.hooks, rt.executor());
    transport = std::make_shared<transport::TransportService>(rt.executor(), app, identity, nullptr, std::move(options));
    id = identity::device_identity_summary(*identity)->device_id;
  }
  pairing::PublicKeyBytes key() const { return identity::device_public_identity(*identity)->public_key; }
  void trust(const Computer& other, const std::string& name) { ASSERT_TRUE(pairing::save_trusted_device(*store, other.key(), name, 1)); }
  // An authenticated peer session with `device` at `ip` ("s-{device}{tag}").
  void session_with(const std::string& device, const std::string& ip, const std::string& tag = "") {
    transport::TransportSession s;
    s.session_id = "s-" + device + tag;
    s.state = transport::TransportSessionState::Authenticated;
    s.remote_address = ip + ":24816";
    s.remote_device_id = device;
    (*transport->sessions.lock())->insert_or_assign(s.session_id, s);
    (*transport->live.lock())->insert_or_assign(s.session_id, transport::SessionHandles{});
  }
  void drop_sessions() {
    (*transport->sessions.lock())->clear();
    (*transport->live.lock())->clear();
  }
};

class TransferEndpointTest : public TransferNetFixture {
 public:
  void SetUp() override {
    TransferNetFixture::SetUp();
    a_.trust(b_, "Bravo");
    b_.trust(a_, "Alpha");
    a_.session_with(b_.id, "127.0.0.2");
    b_.session_with(a_.id, "127.0.0.1");
    start(a_, "127.0.0.1", 0);
    port_ = transfer_endpoint_snapshot(*a_.state)->local_port();
    start(b_, "127.0.0.2", port_);
    set_transfer_endpoint_global(b_.state);
  }
  void TearDown() override {
    for (Computer* c : {&a_, &b_, &m_})
      if (c->state)
        if (auto e = transfer_endpoint_snapshot(*c->state)) e->close();
    TransferNetFixture::TearDown();
    reset_transfer_globals_for_test();
  }

  void start(Computer& c, const std::string& ip, uint16_t port) {
    TransferEndpointOptions o;
    o.bind_address = ip;
    o.port = port;
    o.handshake_limit = std::chrono::seconds(3);
    c.state = std::make_shared<TransferEndpointState>(rt_.executor(), &app_, c.identity, c.store, c.transport, c.cache, o);
    spawn_transfer_endpoint_task(c.state);
    ASSERT_TRUE(wait_until([&] { return transfer_endpoint_snapshot(*c.state) != nullptr; }));
  }

  // A's upload, offered to B as B's dispatcher would record it.
  TransferFileInfo offer_from_a(const std::string& name, const std::string& content, const std::string& uploader = "") {
    const fs::path source = a_.dir.path() / "src" / name;
    write_file(source, content);
    auto info = *copy_into_cache(*a_.cache, source.string(), a_.id, "Alpha");
    info.uploader_device_id = uploader.empty() ? a_.id : uploader;
    info.cache_path.clear();
    info.source_path.clear();
    insert_shared_file(*b_.cache, info);
    return info;
  }
  // B saves the file `uploader` offered under `file_id` (A's by default).
  base::Result<std::string> save(const std::string& file_id, std::string uploader = "") {
    SaveRequest r{file_id, uploader.empty() ? a_.id : uploader, (b_.dir.path() / "downloads").string(), false, true};
    return rt_.block_on(save_transfer_file_body(b_.state, b_.cache, b_.transport, &app_, r));
  }
  std::shared_ptr<Connection> stored(Computer& c, const std::string& device) {
    std::lock_guard lock(c.state->mutex);
    auto it = c.state->peers.find(device);
    return it == c.state->peers.end() ? nullptr : it->second->connection;
  }
  size_t count(const std::string& needle) {
    const std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

  base::ManualClock clock_;
  Computer a_{rt_, &app_, clock_};
  Computer b_{rt_, &app_, clock_, true};
  Computer m_{rt_, &app_, clock_};  // a third computer, started by the tests that need it
  uint16_t port_ = 0;
};

TEST_F(TransferEndpointTest, DownloadsByteExactAndReusesTheConnection) {
  const std::string content = pattern(700 * 1024 + 3, 5);
  auto first = offer_from_a("data.bin", content);
  auto second = offer_from_a("notes.txt", "short notes");
  auto saved = save(first.file_id);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_all(*saved), content);
  auto connection = stored(b_, a_.id);
  ASSERT_NE(connection, nullptr);
  auto again = save(second.file_id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_all(*again), "short notes");
  EXPECT_EQ(stored(b_, a_.id), connection);
  // Larger than the writes a download keeps in flight and than the pieces the server keeps for
  // reuse: buffers wait their turn, are filled again and land at their offsets.
  const std::string large = pattern(kDownloadWriteBuffer * (kDownloadWritesInFlight + 2) + 7, 6);
  auto third = offer_from_a("large.bin", large);
  auto big = save(third.file_id);
  ASSERT_TRUE(big) << big.error();
  EXPECT_TRUE(read_all(*big) == large);
  EXPECT_EQ(count("event=initiating_transfer_conn"), 1u);
  EXPECT_EQ(count("event=incoming_transfer_conn"), 1u);
  EXPECT_GE(app_.emitter.count(kProgressEvent), 4u);
}

TEST_F(TransferEndpointTest, StrangersAndDevicesWithoutASessionAreNotServed) {
  auto file = offer_from_a("a.txt", "abc");
  // A no longer trusts B: the proofs fail before any request.
  ASSERT_TRUE(pairing::remove_trusted_device(*a_.store, b_.id));
  auto refused = save(file.file_id);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("ERR_TRANSFER_PEER_NOT_READY: "));
  EXPECT_TRUE(wait_until([&] { return log().find("event=transfer_conn_refused") != std::string::npos; }));
  EXPECT_THAT(log(), HasSubstr("ERR_TRANSPORT_UNTRUSTED_DEVICE"));

  // Trusted again, but without a peer session on A: admitted by neither check.
  a_.trust(b_, "Bravo");
  a_.drop_sessions();
  auto sessionless = save(file.file_id);
  ASSERT_FALSE(sessionless);
  EXPECT_TRUE(wait_until([&] { return log().find("error=ERR_TRANSFER_PEER_NOT_AUTHORIZED") != std::string::npos; }));
  a_.session_with(b_.id, "127.0.0.2");
  auto served = save(file.file_id);
  EXPECT_TRUE(served) << served.error();
}

TEST_F(TransferEndpointTest, RevocationClosesTransferConnectionsAndAClosedOneIsReplaced) {
  auto file = offer_from_a("a.txt", "abc");
  ASSERT_TRUE(save(file.file_id));
  auto first = stored(b_, a_.id);
  ASSERT_NE(first, nullptr);
  // The stored connection ends (as when A's program stops): the next download connects anew.
  first->close(0, "");
  ASSERT_TRUE(wait_until([&] { return first->close_info().has_value(); }));
  auto again = save(file.file_id);
  ASSERT_TRUE(again) << again.error();
  auto second = stored(b_, a_.id);
  EXPECT_NE(second, first);
  EXPECT_EQ(count("event=initiating_transfer_conn"), 2u);

  // A forgets B: A's side of the connection closes, and B cannot come back.
  ASSERT_TRUE(pairing::remove_trusted_device(*a_.store, b_.id));
  close_device_transfer_connections(*a_.state, b_.id);
  EXPECT_TRUE(wait_until([&] { return second->close_info().has_value(); }));
  auto refused = save(file.file_id);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), StartsWith("ERR_TRANSFER_PEER_NOT_READY: "));
}

TEST_F(TransferEndpointTest, AnOfferIsFetchedOnlyFromTheDeviceThatMadeIt) {
  // B's record says C offered the file, and B's session with C claims A's address: B dials
  // 127.0.0.1, A proves to be A, and B refuses to download from it.
  Computer c(rt_, &app_, clock_);
  b_.trust(c, "Charlie");
  b_.drop_sessions();
  b_.session_with(c.id, "127.0.0.1");
  auto file = offer_from_a("a.txt", "abc", c.id);
  auto refused = save(file.file_id, c.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ERR_TRANSFER_PEER_NOT_READY: ERR_TRANSFER_PEER_MISMATCH");
  // No fallback to the session of another device.
  b_.session_with(a_.id, "127.0.0.1");
  (*b_.transport->sessions.lock())->erase("s-" + c.id);
  auto none = save(file.file_id, c.id);
  EXPECT_EQ(none.error(), "ERR_TRANSPORT_NO_PEER_IP");
}

TEST_F(TransferEndpointTest, SaveRefusesUnknownIdsRepeatsAndAMissingEndpoint) {
  EXPECT_EQ(save("ffffffffffffffffffffffffffffffff").error(), "ERR_FILE_NOT_SHARED: ffffffffffffffffffffffffffffffff");
  auto file = offer_from_a("a.txt", "abc");
  {
    auto [tx, rx] = base::one_shot<bool>();
    std::lock_guard lock(b_.state->mutex);
    b_.state->download_cancels.emplace(peer_file_key(a_.id, file.file_id), std::move(tx));
  }
  EXPECT_EQ(save(file.file_id).error(), "ERR_TRANSFER_ALREADY_RUNNING");
  EXPECT_FALSE(cancel_transfer_download(*b_.state, b_.id, file.file_id)) << "another uploader's file of that id";
  EXPECT_TRUE(cancel_transfer_download(*b_.state, a_.id, file.file_id));
  EXPECT_FALSE(cancel_transfer_download(*b_.state, a_.id, file.file_id));
  EXPECT_THAT(log(), HasSubstr("event=download_cancel_requested file_id=" + file.file_id));

  auto lonely = std::make_shared<TransferEndpointState>(rt_.executor(), &app_, b_.identity, b_.store, b_.transport, b_.cache);
  auto r = rt_.block_on(save_transfer_file_body(lonely, b_.cache, b_.transport, &app_, SaveRequest{file.file_id, a_.id, {}, false, true}));
  EXPECT_EQ(r.error(), "ERR_TRANSFER_ENDPOINT_NOT_READY");
  b_.drop_sessions();
  EXPECT_EQ(save(file.file_id).error(), "ERR_TRANSPORT_NO_ACTIVE_SESSION");
}

TEST_F(TransferEndpointTest, AnotherPeerCannotSubstituteItsBytesForAnOffer) {
  // M, also paired with B, re-announces the id of A's file with a far-future timestamp and
  // serves its own bytes under it.
  m_.trust(b_, "Bravo");
  b_.trust(m_, "Mallory");
  m_.session_with(b_.id, "127.0.0.2");
  b_.session_with(m_.id, "127.0.0.3");
  start(m_, "127.0.0.3", port_);
  auto upload_on = [](Computer& c, const std::string& name, const std::string& content) {
    const fs::path source = c.dir.path() / "src" / name;
    write_file(source, content);
    return *copy_into_cache(*c.cache, source.string(), c.id, name);
  };
  const auto real = upload_on(a_, "real.txt", "A's bytes");
  auto fake = upload_on(m_, "fake.txt", "M's bytes");
  {
    std::unique_lock lock(m_.cache->local_mutex);
    m_.cache->local_files.files.erase(fake.file_id);
    fake.file_id = real.file_id;
    fake.created_at_millis = uint64_t{1} << 50;
    m_.cache->local_files.files.emplace(fake.file_id, fake);
  }
  // Both offers reach B over their own sessions, as B's dispatchers pass them on.
  on_peer_file_offer(b_.cache.get(), &app_, *offer_text(real), a_.id, "Alpha", b_.id);
  on_peer_file_offer(b_.cache.get(), &app_, *offer_text(fake), m_.id, "Mallory", b_.id);
  auto listed = list_cached_transfers(*b_.cache, {a_.id, m_.id});
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].uploader_device_id, m_.id) << "M's row is the newer";

  // A's row downloads A's bytes over a connection to A; M is never dialled.
  auto saved = save(real.file_id, a_.id);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_all(*saved), "A's bytes");
  EXPECT_NE(stored(b_, a_.id), nullptr);
  EXPECT_EQ(stored(b_, m_.id), nullptr);
  // M's row is M's own, from M.
  auto from_m = save(real.file_id, m_.id);
  ASSERT_TRUE(from_m) << from_m.error();
  EXPECT_EQ(read_all(*from_m), "M's bytes");
  EXPECT_NE(stored(b_, m_.id), nullptr);
  // An uploader that offered nothing under the id gets nothing.
  EXPECT_EQ(save(real.file_id, "kv-nobody").error(), "ERR_FILE_NOT_SHARED: " + real.file_id);
}

// A full budget of unproven connections makes room for a newcomer by evicting the oldest; one
// per source address stays, and an evicted slot never frees a newer attempt's place.
TEST_F(TransferEndpointTest, AFullBudgetEvictsTheOldestUnprovenConnection) {
  auto ip = [](size_t i) { return "127.0.0." + std::to_string(10 + i); };
  for (size_t i = 0; i <= kMaxUnprovenTransferConnections; ++i) a_.session_with("dev-" + std::to_string(i), ip(i));
  std::vector<std::shared_ptr<UnprovenTransferSlot>> slots;
  for (size_t i = 0; i < kMaxUnprovenTransferConnections; ++i) {
    auto slot = admit_transfer_attempt(a_.state, ip(i));
    ASSERT_TRUE(slot) << slot.error();
    slots.push_back(*slot);
  }
  EXPECT_EQ(admit_transfer_attempt(a_.state, ip(3)).error(), "ERR_TRANSFER_SOURCE_BUSY");
  EXPECT_EQ(admit_transfer_attempt(a_.state, "127.0.0.99").error(), "ERR_TRANSFER_PEER_NOT_AUTHORIZED");
  auto newcomer = admit_transfer_attempt(a_.state, ip(kMaxUnprovenTransferConnections));
  ASSERT_TRUE(newcomer) << newcomer.error();
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(transfer_attempt_evicted(*slots[i]), i == 0) << "slot " << i;
  EXPECT_EQ(unproven_transfer_connections(*a_.state), kMaxUnprovenTransferConnections);

  // The evicted source may come again at once (the next oldest makes room); its old slot going
  // later leaves the new attempt's place alone.
  auto again = admit_transfer_attempt(a_.state, ip(0));
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(transfer_attempt_evicted(*slots[1]));
  slots[0].reset();
  EXPECT_EQ(unproven_transfer_connections(*a_.state), kMaxUnprovenTransferConnections);
  EXPECT_EQ(admit_transfer_attempt(a_.state, ip(0)).error(), "ERR_TRANSFER_SOURCE_BUSY");
  slots.clear();
  newcomer->reset();
  again->reset();
  EXPECT_EQ(unproven_transfer_connections(*a_.state), 0u);
}

// Hosts that complete the QUIC handshake and never prove anything: a source without a peer
// session is refused before the handshake, one with a session gets one unproven connection at a
// time, sixteen in all (a newer one evicting the oldest), each dropped at the handshake limit;
// then B is served as before. The refusals are logged a few times a second per source at most.
TEST_F(TransferEndpointTest, UnprovenConnectionsStayWithinTheirBudget) {
  // Sources 0-9 dial twice (the budget has room, so a second try finds its source busy), then
  // sources 10-19 once each (the budget fills and the oldest make room); the last six have no
  // peer session.
  constexpr int kTwice = 10, kOnce = 10, kStrangers = 6;
  constexpr int kSessioned = kTwice + kOnce;
  for (int i = 0; i < kSessioned; ++i) a_.session_with("dev-" + std::to_string(i), "127.0.0." + std::to_string(10 + i));
  std::vector<std::shared_ptr<net::quic::Endpoint>> hosts;
  for (int i = 0; i < kSessioned + kStrangers; ++i) {
    auto c = transfer_endpoint_config("127.0.0." + std::to_string(10 + i), 0);
    c.socket_buffer_bytes = 256 * 1024;
    c.force_socket_buffers = false;
    auto e = net::quic::make_endpoint(rt_.executor(), c);
    ASSERT_TRUE(e);
    hosts.push_back(*e);
  }
  const auto started = std::chrono::steady_clock::now();
  using Dialled = base::Result<std::shared_ptr<Connection>>;
  std::vector<std::shared_ptr<Connection>> held;
  std::map<int, int> per_source;
  auto dial_all = [&](const std::vector<int>& sources) {
    std::vector<base::TaskHandle<Dialled>> dials;
    for (int i : sources)
      dials.push_back(base::spawn(rt_.executor(), hosts[i]->connect("127.0.0.1:" + std::to_string(port_), std::string(kTransferServerName))));
    for (size_t k = 0; k < dials.size(); ++k) {
      auto r = rt_.block_on(dials[k].join());
      ASSERT_TRUE(r);
      if (!*r) {
        EXPECT_THAT(r->error(), HasSubstr("transport error 0x2")) << "refused before the handshake";
        continue;
      }
      EXPECT_LT(sources[k], kSessioned) << "a host without a peer session got a handshake";
      ++per_source[sources[k]];
      held.push_back(**r);
    }
  };
  std::vector<int> first;
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < kTwice; ++i) first.push_back(i);
    for (int i = kSessioned; i < kSessioned + kStrangers; ++i) first.push_back(i);
  }
  dial_all(first);
  EXPECT_EQ(held.size(), static_cast<size_t>(kTwice));
  EXPECT_THAT(log(), HasSubstr("error=ERR_TRANSFER_PEER_NOT_AUTHORIZED"));
  EXPECT_THAT(log(), HasSubstr("error=ERR_TRANSFER_SOURCE_BUSY"));
  std::vector<int> second;
  for (int i = kTwice; i < kSessioned; ++i) second.push_back(i);
  dial_all(second);
  EXPECT_GE(held.size(), 8u);
  for (const auto& [source, n] : per_source) EXPECT_EQ(n, 1) << "source " << source;
  EXPECT_LE(unproven_transfer_connections(*a_.state), kMaxUnprovenTransferConnections);
  EXPECT_THAT(log(), Not(HasSubstr("error=ERR_TRANSFER_TOO_MANY_ATTEMPTS"))) << "a full budget refuses nobody";

  // At the handshake limit every silent connection is gone and its place given back.
  EXPECT_TRUE(wait_until([&] {
    return unproven_transfer_connections(*a_.state) == 0 &&
           std::all_of(held.begin(), held.end(), [](const auto& c) { return c->close_info().has_value(); });
  }));
  // Their ends are logged, within the allowance for all sources together.
  EXPECT_GT(count("error=ERR_TRANSFER_AUTH_TIMEOUT") + count("error=ERR_TRANSFER_ATTEMPT_EVICTED"), 0u);
  // A stranger that keeps knocking gets a few lines a second.
  for (int k = 0; k < 20; ++k) {
    auto r = rt_.block_on(hosts[kSessioned]->connect("127.0.0.1:" + std::to_string(port_), std::string(kTransferServerName)));
    ASSERT_FALSE(r);
  }
  const auto windows = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() + 1;
  EXPECT_LE(count("remote=127.0.0." + std::to_string(10 + kSessioned) + ":"), static_cast<size_t>(windows) * transport::kSourceLinesPerWindow);
  auto file = offer_from_a("after.txt", "still served");
  auto saved = save(file.file_id);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(read_all(*saved), "still served");
  for (auto& h : hosts) h->close();
}

// M as an uploader whose bytes come slowly: it proves itself like any transfer endpoint, then
// answers each request with the header and the first `head` bytes of the file and sends the
// rest only once released (at once, when released before).
struct SlowUploader {
  std::map<std::string, std::string> files;  // file id -> content, written before any request
  size_t head = 0;
  std::atomic<bool> released{false};
  base::Notify gate;
  std::atomic<int> requests{0};
  void release() {
    released = true;
    gate.notify_all();
  }
};

std::span<const uint8_t> bytes_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<void> serve_slowly(std::shared_ptr<SlowUploader> u, net::quic::BiStream s) {
  auto line = co_await read_request_line(*s.recv);
  if (!line || !line->starts_with("GET ")) co_return;
  auto file = u->files.find(line->substr(4));
  if (file == u->files.end()) co_return;
  const std::string& content = file->second;
  ++u->requests;
  std::string header(9, '\1');
  for (size_t i = 0; i < 8; ++i) header[1 + i] = static_cast<char>(static_cast<uint64_t>(content.size()) >> (8 * (7 - i)));
  if (!co_await s.send->write_all(bytes_of(header + content.substr(0, u->head)))) co_return;
  auto waiter = u->gate.subscribe();
  if (!u->released) (void)co_await waiter.wait();
  if (!co_await s.send->write_all(bytes_of(content.substr(u->head)))) co_return;
  (void)s.send->finish();
}

Task<void> serve_slow_connections(TransferEndpointHandle state, std::shared_ptr<net::quic::Endpoint> endpoint,
                                  std::shared_ptr<SlowUploader> u) {
  for (;;) {
    auto incoming = co_await endpoint->accept();
    if (!incoming) co_return;
    auto accepted = co_await incoming->accept();
    if (!accepted) continue;
    auto connection = *accepted;
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [](TransferEndpointHandle st, std::shared_ptr<Connection> c, std::shared_ptr<SlowUploader> up) -> Task<void> {
      if (!co_await authenticate_transfer_connection(*st, *c, TransferRole::Server)) co_return;
      for (;;) {
        auto stream = co_await c->accept_bi();
        if (!stream) co_return;
        asio::co_spawn(co_await asio::this_coro::executor, serve_slowly(up, std::move(*stream)), asio::detached);
      }
    }(state, std::move(connection), u), asio::detached);
  }
}

// Another program holds the port: the transport status names it, and the endpoint binds it once
// it is free.
TEST_F(TransferEndpointTest, APortInUseIsTriedAgainUntilItIsFree) {
  ::danvelo::testing::HeldUdpPort held("127.0.0.4");
  const uint16_t port = held.port();
  ASSERT_NE(port, 0);
  TransferEndpointOptions o;
  o.bind_address = "127.0.0.4";
  o.port = port;
  m_.state = std::make_shared<TransferEndpointState>(rt_.executor(), &app_, m_.identity, m_.store, m_.transport, m_.cache, o);
  spawn_transfer_endpoint_task(m_.state);
  ASSERT_TRUE(wait_until([&] { return transport::ports_in_use_snapshot(*m_.transport) == std::vector<uint16_t>{port}; }));
  EXPECT_EQ(transfer_endpoint_snapshot(*m_.state), nullptr);
  held.release();
  bool bound = false;
  for (int i = 0; i < 3 && !bound; ++i) bound = wait_until([&] { return transfer_endpoint_snapshot(*m_.state) != nullptr; });
  ASSERT_TRUE(bound) << "never bound once free";
  EXPECT_EQ(transfer_endpoint_snapshot(*m_.state)->local_port(), port);
  EXPECT_TRUE(transport::ports_in_use_snapshot(*m_.transport).empty());
}

// A download waits as long as M is slow and any session with M lives; when B's last session
// with M ends, it fails at once and leaves nothing behind, and once M is back it succeeds.
TEST_F(TransferEndpointTest, ADownloadEndsWithTheUploadersLastSession) {
  m_.trust(b_, "Bravo");
  b_.trust(m_, "Mallory");
  b_.session_with(m_.id, "127.0.0.3");
  b_.session_with(m_.id, "127.0.0.3", "-2");
  TransferEndpointOptions o;
  o.bind_address = "127.0.0.3";
  o.port = port_;
  m_.state = std::make_shared<TransferEndpointState>(rt_.executor(), &app_, m_.identity, m_.store, m_.transport, m_.cache, o);
  auto endpoint = build_transfer_endpoint(*m_.state);
  ASSERT_TRUE(endpoint) << endpoint.error();
  {
    std::lock_guard lock(m_.state->mutex);
    m_.state->endpoint = *endpoint;
  }
  auto uploader = std::make_shared<SlowUploader>();
  uploader->head = 1024 * 1024;
  // M's offers as B records them.
  auto offer = [&](const std::string& name, uint8_t seed) {
    const std::string content = pattern(3 * 1024 * 1024 + 5, seed);
    const fs::path source = m_.dir.path() / "src" / name;
    write_file(source, content);
    auto info = *copy_into_cache(*m_.cache, source.string(), m_.id, "Mallory");
    info.cache_path.clear();
    info.source_path.clear();
    insert_shared_file(*b_.cache, info);
    uploader->files[info.file_id] = content;
    return info;
  };
  const auto slow = offer("slow.bin", 11);
  const auto cut = offer("cut.bin", 12);
  asio::co_spawn(rt_.executor(), serve_slow_connections(m_.state, *endpoint, uploader), asio::detached);
  const fs::path downloads = b_.dir.path() / "downloads";
  auto start_save = [&](const TransferFileInfo& f) {
    SaveRequest r{f.file_id, m_.id, downloads.string(), false, true};
    return base::spawn(rt_.executor(), save_transfer_file_body(b_.state, b_.cache, b_.transport, &app_, r));
  };
  auto partial_of = [&](const TransferFileInfo& f) { return partial_file_path(downloads / f.file_name, f.file_id); };

  // 1. M holds the rest of the file. Sessions end, but neither is B's last one with M: the
  // download waits for M and completes byte for byte.
  auto first = start_save(slow);
  ASSERT_TRUE(wait_until([&] { return fs::exists(partial_of(slow)); }));
  transport::fail_session(*b_.transport, "s-" + a_.id, "ERR_TRANSPORT_HEARTBEAT_TIMEOUT");
  transport::fail_session(*b_.transport, "s-" + m_.id + "-2", "ERR_TRANSPORT_HEARTBEAT_TIMEOUT");
  end_downloads_without_session(*b_.state, a_.id);
  end_downloads_without_session(*b_.state, m_.id);
  EXPECT_FALSE(first.finished());
  uploader->release();
  auto whole = rt_.block_on(first.join());
  ASSERT_TRUE(whole && *whole) << (whole ? whole->error() : "task failed");
  EXPECT_TRUE(read_all(**whole) == uploader->files.at(slow.file_id));
  auto connection = stored(b_, m_.id);
  ASSERT_NE(connection, nullptr);

  // 2. M stops sending mid-file, then B's last session with M ends: the download fails at once
  // with its own text, and neither a partial nor a target file is left.
  uploader->released = false;
  auto second = start_save(cut);
  ASSERT_TRUE(wait_until([&] { return fs::exists(partial_of(cut)); }));
  transport::fail_session(*b_.transport, "s-" + m_.id, "ERR_TRANSPORT_HEARTBEAT_TIMEOUT");
  const bool ended = wait_until([&] { return second.finished(); });
  if (!ended) uploader->release();  // lets the download end before the test does
  ASSERT_TRUE(ended) << "the download outlived the uploader's last session";
  auto failed = rt_.block_on(second.join());
  ASSERT_TRUE(failed);
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error(), "ERR_TRANSFER_PEER_DISCONNECTED");
  EXPECT_FALSE(fs::exists(partial_of(cut)));
  EXPECT_FALSE(fs::exists(downloads / cut.file_name));
  EXPECT_THAT(log(), HasSubstr("下载失败: ERR_TRANSFER_PEER_DISCONNECTED"));

  // 3. M is back: the same save connects anew and lands byte for byte.
  b_.session_with(m_.id, "127.0.0.3");
  uploader->release();
  auto again = save(cut.file_id, m_.id);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(fs::path(*again), downloads / cut.file_name);
  EXPECT_TRUE(read_all(*again) == uploader->files.at(cut.file_id));
  EXPECT_NE(stored(b_, m_.id), connection);
  EXPECT_EQ(uploader->requests.load(), 3);
}

TEST(TransferEndpointBuild, BindFailureNamesTheAddress) {
  net::quic::EndpointError e{net::quic::EndpointError::Stage::Bind, "Address already in use"};
  EXPECT_EQ(transfer_endpoint_error_text(e, "0.0.0.0:24817"), "ERR_TRANSFER_BIND 0.0.0.0:24817: Address already in use");
  auto c = transfer_endpoint_config("0.0.0.0", kTransferPort);
  EXPECT_EQ(c.alpn, "danvelo-transfer/1");
  EXPECT_EQ(c.certificate_name, "danvelo.transfer");
  EXPECT_EQ(c.transport.max_bidi_streams, 16u);
  EXPECT_EQ(c.transport.idle_timeout, std::chrono::milliseconds(60'000));
  EXPECT_TRUE(c.force_socket_buffers);
}

}  // namespace
}  // namespace danvelo::transfer
