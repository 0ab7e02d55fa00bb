#include "control/handoff_service.h"

#include "control/handoff.h"
#include "control/pointer_route.h"

namespace danvelo::control {

base::Task<base::Status> request_pointer_handoff(std::shared_ptr<transport::TransportService> service, std::string session_id,
                                                 uint64_t epoch, uint8_t entry_edge, double position) {
  transport::SessionHandles handles;
  {
    auto live = service->live.lock();
    if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
    auto it = (*live)->find(session_id);
    if (it == (*live)->end()) co_return base::fail("ERR_TRANSPORT_NO_AUTHED_SESSION");
    handles = it->second;
  }
  if (handles.pointer) handles.pointer->reset();
  {
    auto credentials = service->release_credentials.lock();
    if (!credentials) co_return base::fail("ERR_TRANSPORT_LEASE_STATE_LOCKED");
    (**credentials)[session_id] = release_credential(*handles.control);
  }
  auto result = co_await request_pointer_handoff(handles.control, epoch, entry_edge, position);
  if (!result) co_return base::fail(result.error().display());
  if (handles.pointer) {
    handles.pointer->reset();
    handles.pointer->set_epoch(epoch);
  }
  co_return base::Status{};
}

base::Task<base::Status> await_release_credential_expiry(std::shared_ptr<transport::TransportService> service,
                                                         std::string session_id, uint64_t epoch) {
  std::shared_ptr<ReleaseCredential> credential;
  {
    auto credentials = service->release_credentials.lock();
    if (!credentials) co_return base::fail("ERR_TRANSPORT_LEASE_STATE_LOCKED");
    auto it = (*credentials)->find(session_id);
    if (it == (*credentials)->end()) co_return base::fail("ERR_TRANSPORT_NO_RELEASE_CREDENTIAL");
    credential = it->second;
  }
  auto waited = co_await await_confirmed_lease_expiry(credential, epoch, service->stop);
  if (!waited) co_return base::fail(waited.error().display());
  {
    auto credentials = service->release_credentials.lock();
    // Only the credential that was waited out; a newer handoff may have stored another.
    if (credentials) {
      auto it = (*credentials)->find(session_id);
      if (it != (*credentials)->end() && it->second == credential) (*credentials)->erase(it);
    }
  }
  co_return base::Status{};
}

base::Task<base::Status> cancel_pointer_handoff(std::shared_ptr<transport::TransportService> service, std::string session_id,
                                                uint64_t epoch) {
  std::shared_ptr<ControlSession> control;
  {
    auto live = service->live.lock();
    if (!live) co_return base::fail("ERR_TRANSPORT_ACTIVE_SESSION_LOCKED");
    auto it = (*live)->find(session_id);
    if (it == (*live)->end()) co_return base::fail("ERR_TRANSPORT_NO_AUTHED_SESSION");
    control = it->second.control;
  }
  // A handoff that never succeeded has nothing to end: its failure already sent its own cancel,
  // and the peer's lease, if it took one late, runs out unrenewed.
  if (control && !lease_granted(*control, epoch)) {
    forget_release_credential(*service, session_id);
    co_return base::Status{};
  }
  auto cancelled = co_await cancel_pointer_handoff(control, epoch, service->stop);
  if (!cancelled) co_return base::fail(cancelled.error().display());
  forget_release_credential(*service, session_id);
  co_return base::Status{};
}

void forget_release_credential(transport::TransportService& service, const std::string& session_id) {
  if (auto credentials = service.release_credentials.lock()) (*credentials)->erase(session_id);
}

}  // namespace danvelo::control
