#pragma once
// The transfer endpoint: a second QUIC endpoint (UDP 24817, IPv4) that serves this computer's
// cached uploads to its peers and from which this computer downloads theirs. Both ends of every
// transfer connection prove their device identity on its first bidirectional stream (the peer
// transport's proofs under labels of their own); the server serves only a trusted device that
// has an authenticated peer session, checked again before every request. Before the proofs are
// done an incoming connection is held on a short leash: only addresses of authenticated peer
// sessions are let in, one attempt per address and kMaxUnprovenTransferConnections in all (a
// newcomer to a full budget evicts the oldest), the handshake and proofs together have
// handshake_limit, and the receive window stays small. Refusals are logged a few a second per
// source at most.
//
// Lock order: `mutex` guards the slot and the three tables and is never held across an await.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async.h"
#include "base/async_channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "identity/identity_store.h"
#include "net/quic/quic.h"
#include "pairing/trusted_store.h"
#include "runtime/app_handle.h"
#include "transfer/transfer_cache.h"
#include "transport/attempt_budget.h"
#include "transport/source_log_limiter.h"
#include "transport/transport_service.h"

namespace danvelo::transfer {

inline constexpr uint16_t kTransferPort = 24817;
inline constexpr std::string_view kTransferAlpn = "danvelo-transfer/1";
inline constexpr std::string_view kTransferServerName = "danvelo.transfer";
inline constexpr int kTransferSocketBufferBytes = 8 * 1024 * 1024;
// Flow-control windows of transfer connections: per stream, and per connection in both directions.
inline constexpr uint64_t kTransferStreamWindow = 8 * 1024 * 1024;
inline constexpr uint64_t kTransferConnectionWindow = 16 * 1024 * 1024;
inline constexpr std::chrono::seconds kTransferHandshakeLimit{5};
// How often the endpoint tries again to bind a port another program holds.
inline constexpr std::chrono::seconds kTransferBindRetry{5};
inline constexpr size_t kMaxUnprovenTransferConnections = 16;
inline constexpr std::string_view kTransferAttemptEvictedError = "ERR_TRANSFER_ATTEMPT_EVICTED";
// The receive window of an incoming connection until its peer has proven itself.
inline constexpr uint64_t kUnprovenTransferReceiveWindow = 64 * 1024;
// Application close codes of transfer connections.
inline constexpr uint64_t kCloseUnauthorized = 1;
inline constexpr uint64_t kCloseTrustRevoked = 2;

using TransferEndpointFactory = std::function<std::expected<std::shared_ptr<net::quic::Endpoint>, net::quic::EndpointError>(
    const base::Executor&, const net::quic::EndpointConfig&)>;

struct TransferEndpointOptions {
  std::string bind_address = "0.0.0.0";
  uint16_t port = kTransferPort;  // also the port of every peer's transfer endpoint
  std::chrono::nanoseconds handshake_limit = kTransferHandshakeLimit;
  const base::Clock* clock = &base::system_clock();  // progress throttling
  TransferEndpointFactory endpoint_factory;           // unset: the ngtcp2 endpoint
};

// One peer's outgoing connection, shared by the downloads from that peer. `connect_lock` is
// held only by a download that is making the connection, so other peers are never kept waiting.
struct PeerConnectionSlot {
  base::AsyncMutex connect_lock;
  std::shared_ptr<net::quic::Connection> connection;  // guarded by the state's mutex
  std::string ip;                                     // the address it was made to
};

struct TransferEndpointState {
  TransferEndpointState(base::Executor executor, runtime::AppHandle* app, std::shared_ptr<identity::IdentityStore> identity,
                        std::shared_ptr<pairing::TrustedDeviceStore> trusted_store, transport::TransportServiceHandle transport,
                        std::shared_ptr<TransferCache> cache, TransferEndpointOptions options = {});

  const base::Executor executor;
  runtime::AppHandle* const app;
  const std::shared_ptr<identity::IdentityStore> identity;
  const std::shared_ptr<pairing::TrustedDeviceStore> trusted_store;
  const transport::TransportServiceHandle transport;
  const std::shared_ptr<TransferCache> cache;  // empty: requests answer "ERR_TRANSFER_SERVICE_NOT_READY"
  const TransferEndpointOptions options;

  std::mutex mutex;
  std::shared_ptr<net::quic::Endpoint> endpoint;                                // filled once by the endpoint task
  std::unordered_map<std::string, std::shared_ptr<PeerConnectionSlot>> peers;  // device id -> outgoing connection
  std::unordered_map<std::string, base::OneShotSender<bool>> download_cancels;  // peer_file_key -> cancel
  std::unordered_multimap<std::string, std::weak_ptr<net::quic::Connection>> incoming;  // device id -> served connection
  // Incoming connections still proving, by source address: admission order and eviction.
  struct UnprovenConnection {
    uint64_t order = 0;
    std::shared_ptr<transport::AttemptEviction> eviction;
  };
  std::unordered_map<std::string, UnprovenConnection> unproven;
  uint64_t unproven_order = 0;
  // Lines about refused incoming connections, per source address (its own lock).
  transport::SourceLogLimiter refusal_log;
};

using TransferEndpointHandle = std::shared_ptr<TransferEndpointState>;

net::quic::TransportSettings transfer_transport_settings();
net::quic::EndpointConfig transfer_endpoint_config(const std::string& bind_address, uint16_t port);
// "ERR_TRANSFER_CERT_GENERATE: {}", ..., "ERR_TRANSFER_BIND {address}: {}", "ERR_TRANSFER_ENDPOINT_INIT: {}".
std::string transfer_endpoint_error_text(const net::quic::EndpointError& error, std::string_view address);
// `port_in_use`: whether the bind failed because another socket holds the port.
base::Result<std::shared_ptr<net::quic::Endpoint>> build_transfer_endpoint(const TransferEndpointState& state,
                                                                           bool* port_in_use = nullptr);

// Builds the endpoint (trying again every kTransferBindRetry while another program holds the
// port, which the transport status shows), stores it and serves every incoming connection until
// the endpoint closes.
base::Task<void> transfer_endpoint_task(TransferEndpointHandle state);
void spawn_transfer_endpoint_task(const TransferEndpointHandle& state);
// An incoming attempt's place among the unproven connections; given back when dropped.
class UnprovenTransferSlot;
// Admits an attempt from `remote_ip` before its handshake: "ERR_TRANSFER_PEER_NOT_AUTHORIZED" when
// no authenticated peer session has that address, "ERR_TRANSFER_SOURCE_BUSY" while one from there
// is unproven. With kMaxUnprovenTransferConnections unproven the oldest is evicted: its place is
// given to the newcomer at once and its connection ends (kTransferAttemptEvictedError).
base::Result<std::shared_ptr<UnprovenTransferSlot>> admit_transfer_attempt(const TransferEndpointHandle& state,
                                                                         const std::string& remote_ip);
size_t unproven_transfer_connections(TransferEndpointState& state);
// Whether the attempt holding `slot` was evicted to make room for a newer one.
bool transfer_attempt_evicted(const UnprovenTransferSlot& slot);
// One admitted incoming connection: handshake and identity proofs within the handshake limit,
// admission of the proven peer, then one task per request stream.
base::Task<void> accept_transfer_connection(TransferEndpointHandle state, std::unique_ptr<net::quic::Incoming> incoming,
                                            std::shared_ptr<UnprovenTransferSlot> slot);

// The endpoint once built; none before (or when building failed).
std::shared_ptr<net::quic::Endpoint> transfer_endpoint_snapshot(TransferEndpointState& state);

// A trusted device that has an authenticated peer session now.
bool transfer_peer_admitted(TransferEndpointState& state, const std::string& device_id, const pairing::PublicKeyBytes& key);

// Closes the device's transfer connections, served and dialled, and forgets the dialled one.
void close_device_transfer_connections(TransferEndpointState& state, const std::string& device_id);

}  // namespace danvelo::transfer
