#include "transfer/net/transfer_auth.h"

#include "transfer/net/transfer_endpoint.h"
#include "transfer/net/transfer_labels.h"
#include "transport/transport_auth.h"

namespace danvelo::transfer {

base::Task<base::Result<TransferPeer>> authenticate_transfer_connection(TransferEndpointState& state,
                                                                        net::quic::Connection& connection, TransferRole role) {
  using namespace asio::experimental::awaitable_operators;
  if (!state.identity || !state.trusted_store) co_return base::fail("ERR_TRANSFER_AUTH_UNAVAILABLE");
  auto proofs = role == TransferRole::Client
                    ? transport::authenticate_as_initiator(connection, *state.identity, *state.trusted_store, kTransferAuthLabels)
                    : transport::authenticate_as_responder(connection, *state.identity, *state.trusted_store, kTransferAuthLabels);
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(state.options.handshake_limit));
  auto raced = co_await (std::move(proofs) || timer.async_wait(base::use_task));
  if (raced.index() == 1) co_return base::fail("ERR_TRANSFER_AUTH_TIMEOUT");
  auto& peer = std::get<0>(raced);
  if (!peer) co_return base::fail(transport::format_transport_auth_error(peer.error()));
  co_return TransferPeer{peer->device_id, peer->display_name, peer->public_key};
}

}  // namespace danvelo::transfer
