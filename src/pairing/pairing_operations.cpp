#include "pairing/pairing_operations.h"

#include <thread>

#include <fmt/format.h>

#include "diagnostics/log.h"
#include "pairing/pairing_session.h"

namespace danvelo::pairing {
namespace {

void log(std::string message) { diagnostics::log_line(kPairingLogTarget, std::move(message)); }

// Local rejection of a session whose thread no longer takes decisions. Only an active record
// changes: a session that reached a terminal state (trust already saved, say) keeps it.
void reject_locally(PairingService& service, std::string_view session_id) {
  if (auto table = service.sessions.lock()) {
    auto it = (*table)->find(std::string(session_id));
    if (it != (*table)->end() && is_active_state(it->second.state)) {
      it->second.state = PairingSessionState::Rejected;
      it->second.expires_at_millis.reset();
      it->second.error_code = "initiator_cancelled";
      it->second.error = "已取消配对";
    }
  }
  emit_pairing_status(service);
}

}  // namespace

PairingResult<PairingStatusView> start_outgoing_pairing(const PairingServiceHandle& service, std::string discovery_id,
                                                        const std::vector<std::string>& endpoints,
                                                        std::optional<std::string> pairing_code,
                                                        std::optional<std::string> expected_device_id) {
  if (!service->listener_ready.load())
    return pairing_fail(PairingError::unavailable(listener_error_snapshot(*service).value_or("ERR_PAIRING_LISTENER_NOT_READY")));
  auto candidates = collect_pairing_endpoints(endpoints, service->options.peer_port);
  if (!candidates) return pairing_fail(candidates.error());
  {
    auto table = service->sessions.lock();
    if (!table) return pairing_fail(PairingError::unavailable("配对会话状态不可用"));
    for (const auto& [id, s] : **table)
      if (is_active_state(s.state) && s.discovery_id == discovery_id)
        return pairing_fail(PairingError::protocol("ERR_PAIRING_ALREADY_IN_PROGRESS"));
  }
  auto created = create_pairing_session(*service, PairingDirection::Outgoing, discovery_id);
  if (!created) return pairing_fail(created.error());
  const std::string session_id = created->session_id;
  const std::string label = session_log_label(session_id);
  log(fmt::format("outgoing session={} connect_start candidates={} has_pairing_code={}", label, candidates->size(),
                  pairing_code ? "true" : "false"));
  try {
    auto receiver = std::make_shared<DecisionReceiver>(std::move(created->decisions));
    const bool started = service->threads.spawn(
        "danvelo-pair-out-" + label,
        [service, session_id, candidates = std::move(*candidates), pairing_code = std::move(pairing_code),
         expected_device_id = std::move(expected_device_id), receiver]() mutable {
          outgoing_pairing_thread(service, session_id, std::move(candidates), std::move(pairing_code),
                                  std::move(expected_device_id), std::move(*receiver));
        });
    if (!started) {
      mark_expired(*service, session_id);
      release_decision_channel(*service, session_id);
      return pairing_fail(PairingError::unavailable("ERR_PAIRING_LISTENER_NOT_READY"));
    }
  } catch (const std::system_error& e) {
    fail_pairing_session(*service, session_id, fmt::format("ERR_PAIRING_SPAWN_THREAD: {}", e.what()));
    release_decision_channel(*service, session_id);
    return pairing_fail(PairingError::io(e.what()));
  }
  return pairing_status_snapshot(*service);
}

PairingStatus submit_pairing_decision(PairingService& service, std::string_view session_id, PairingDecision decision) {
  PairingSessionState state;
  {
    auto table = service.sessions.lock();
    if (!table) return pairing_fail(PairingError::unavailable("配对会话状态不可用"));
    auto it = (*table)->find(std::string(session_id));
    if (it == (*table)->end()) return pairing_fail(PairingError::protocol("未找到配对会话"));
    state = it->second.state;
  }
  const bool confirm = decision == PairingDecision::Confirm;
  if (confirm && state != PairingSessionState::AwaitingConfirmation)
    return pairing_fail(PairingError::protocol("当前配对状态不能执行该操作"));
  if (!confirm && !is_active_state(state)) return {};
  std::optional<DecisionSender> sender;
  {
    auto registry = service.decisions.lock();
    if (!registry) return pairing_fail(PairingError::unavailable("配对决策通道不可用"));
    auto it = (*registry)->find(std::string(session_id));
    if (it != (*registry)->end()) sender = it->second;
  }
  if (!sender) {
    if (!confirm) reject_locally(service, session_id);
    return {};
  }
  switch (sender->try_send(decision)) {
    case DecisionSender::Outcome::Taken:
      return {};
    case DecisionSender::Outcome::Full:
      if (confirm) return pairing_fail(PairingError::protocol("配对决定已经提交"));
      reject_locally(service, session_id);
      return {};
    case DecisionSender::Outcome::Closed:
      if (confirm) return pairing_fail(PairingError::protocol("配对会话已经断开"));
      reject_locally(service, session_id);
      return {};
  }
  return {};
}

PairingResult<PairingStatusView> confirm_pairing_session(PairingService& service, std::string_view session_id) {
  if (auto st = submit_pairing_decision(service, session_id, PairingDecision::Confirm); !st) return pairing_fail(st.error());
  log(fmt::format("session={} local_decision=confirm", session_log_label(session_id)));
  for (int round = 0; round < kConfirmPollRounds; ++round) {
    std::this_thread::sleep_for(kConfirmPollInterval);
    auto status = pairing_status_snapshot(service);
    auto it = std::find_if(status.sessions.begin(), status.sessions.end(),
                           [&](const PairingSession& s) { return s.session_id == session_id; });
    if (it == status.sessions.end() || it->state != PairingSessionState::AwaitingConfirmation) return status;
  }
  return pairing_status_snapshot(service);
}

PairingResult<PairingStatusView> reject_pairing_session(PairingService& service, std::string_view session_id) {
  if (auto st = submit_pairing_decision(service, session_id, PairingDecision::Reject); !st) return pairing_fail(st.error());
  log(fmt::format("session={} local_decision=reject", session_log_label(session_id)));
  return pairing_status_snapshot(service);
}

PairingResult<PairingStatusView> forget_trusted_device(PairingService& service, std::string_view device_id) {
  {
    auto table = service.sessions.lock();
    if (!table) return pairing_fail(PairingError::unavailable("配对会话状态不可用"));
    for (const auto& [id, s] : **table)
      if (is_active_state(s.state) && s.remote_device_id == device_id)
        return pairing_fail(PairingError::protocol("设备正在配对，不能删除可信记录"));
  }
  if (!service.trusted_store) return pairing_fail(trusted_store_unavailable_error());
  auto removed = remove_trusted_device(*service.trusted_store, device_id);
  if (!removed) return pairing_fail(removed.error());
  if (!*removed) return pairing_fail(PairingError::protocol("未找到可信设备"));
  if (auto table = service.sessions.lock())
    std::erase_if(**table, [&](const auto& entry) { return entry.second.remote_device_id == device_id; });
  emit_pairing_status(service);
  return pairing_status_snapshot(service);
}

void mark_paired_by_transport(PairingService& service, std::string_view device_id) {
  bool changed = false;
  {
    auto table = service.sessions.lock();
    if (!table) return;
    for (auto& [id, s] : **table) {
      if (is_active_state(s.state) && s.remote_device_id == device_id) {
        s.state = PairingSessionState::Paired;
        s.expires_at_millis.reset();
        changed = true;
      }
    }
  }
  if (changed) emit_pairing_status(service);
}

std::string pairing_command_error(const PairingError& error) {
  return std::string(map_pairing_error_code(format_pairing_error(error)));
}

}  // namespace danvelo::pairing
