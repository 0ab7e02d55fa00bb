#include "control/leased_input.h"

#include "control/control_codec.h"
#include "control/control_session.h"
#include "control/lock_rank.h"
#include "input/input_stream.h"

namespace danvelo::control {

using base::Task;

Task<ControlResult<>> send_leased_input(std::shared_ptr<ControlSession> session, uint64_t epoch, input::InputEvent event,
                                       LeasedSend how) {
  ControlSession& s = *session;
  auto& shared = *s.shared;
  if (epoch == 0 || epoch != shared.controller_epoch->load()) co_return protocol_error("ERR_TRANSPORT_NO_LEASE");
  if (s.closing->load()) co_return protocol_error("ERR_TRANSPORT_CLOSING");
  if (std::holds_alternative<input::PointerMove>(event.payload)) co_return protocol_error("ERR_TRANSPORT_WRONG_CHANNEL");
  auto negotiated = s.protocol.get();
  if (!negotiated) co_return protocol_error("ERR_TRANSPORT_NOT_NEGOTIATED");
  auto converted = convert_physical_key(event.payload, (negotiated->capabilities & capability::kPhysicalHidKeys) != 0);
  if (!converted) co_return std::unexpected(converted.error());
  event.payload = std::move(*converted);
  AsyncLockChain chain;
  auto stream = co_await lock_ranked(chain, LockRank::SenderStream, s.sender_stream->lock);
  if (!stream) co_return transport_error("cancelled");
  if (shared.controller_epoch->load() != epoch) co_return protocol_error("ERR_TRANSPORT_LEASE_EXPIRED_WAITING");
  input::InputStreamState next = s.sender_stream->state;
  if (auto applied = input::apply_input_event(next, event); !applied) co_return protocol_error(applied.error().text());
  // A riding event's wait for the next write is no injection latency: it gives no sample.
  const bool acked = (negotiated->capabilities & capability::kInputAppliedAck) != 0 && how == LeasedSend::Now;
  if (acked) transport::record_pending_reliable_input(*s.metrics, event.sequence, event.timestamp_micros);
  const ControlMessage frame = msg::LeasedInput{epoch, event};
  auto queued = how == LeasedSend::WithNextWrite ? queue_riding_input(*s.writer, frame) : co_await queue_control_frame(*s.writer, frame);
  if (!queued) {
    if (acked) transport::remove_pending_reliable_input(*s.metrics, event.sequence);
    co_return std::unexpected(queued.error());
  }
  s.sender_stream->state = std::move(next);
  co_return ControlResult<>{};
}

}  // namespace danvelo::control
