#pragma once
// The control session task: reads every frame of a session's control stream, refreshes its
// liveness and acts on each kind (replies, the controlled side of handoff and cancel, leased
// input, results and acknowledgements for the controller side, return-edge reports, clipboard
// and shared-file notices). Any breach of the protocol ends it with an error; when it ends the
// session's input lease is dropped.
//
// The lease operations and the clipboard and file hooks are reached through the seams below, so
// the task can run over fakes; `session_lease_seam` adapts a session's real lease.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "control/control_codec.h"
#include "control/control_session.h"
#include "input/injector.h"

namespace danvelo::control {

// The controlled side's lease, as the dispatcher uses it.
class DispatcherLease {
 public:
  virtual ~DispatcherLease() = default;
  // Sets the controller-platform cell once; false when it already holds another value.
  virtual bool offer_controller_platform(uint8_t platform) = 0;
  virtual ControlResult<> acquire(uint64_t epoch) = 0;
  virtual ControlResult<> activate(uint64_t epoch) = 0;
  virtual ControlResult<> renew(uint64_t epoch, uint64_t sequence) = 0;
  virtual ControlResult<bool> is_holder(uint64_t epoch) = 0;
  virtual ControlResult<> release_leased_input(uint64_t epoch) = 0;
  virtual ControlResult<> release(uint64_t epoch) = 0;
  // True when injected; false when the lease does not admit it.
  virtual ControlResult<bool> inject(uint64_t epoch, const input::InputEvent& event) = 0;
  virtual ControlResult<> drop() = 0;
};

// The session's own lease state with an injection back end.
std::shared_ptr<DispatcherLease> session_lease_seam(std::shared_ptr<InputLeaseState> lease, input::Injector& injector);

// Clipboard and shared-file hooks; each defaults to doing nothing.
struct DispatcherHooks {
  // The clipboard-sync switch.
  std::function<bool()> clipboard_sync_enabled = [] { return false; };
  // Puts the peer's text on the clipboard; its failure is not the dispatcher's concern.
  std::function<void(const std::string&)> apply_remote_text = [](const std::string&) {};
  std::function<void(const std::string&)> on_peer_file_offer = [](const std::string&) {};
  std::function<void(const std::string&)> on_peer_file_deleted = [](const std::string&) {};
  // The JSON text of every local shared file in registry order (an entry that failed to
  // serialise is an error and is skipped); none while the registry does not exist.
  std::function<std::optional<std::vector<base::Result<std::string>>>()> list_shared_files = [] {
    return std::optional<std::vector<base::Result<std::string>>>();
  };
};

struct DispatcherSeams {
  std::shared_ptr<DispatcherLease> lease;
  DispatcherHooks hooks;
  // The stream's connection's own executor, when it has one: the dispatcher runs there, so that
  // its reads wait on the connection without a hop each.
  std::optional<base::Executor> home;
};

inline constexpr std::chrono::seconds kPointerHandoffTimeout{1};

// The whole task: platform check, dispatcher, lease drop at the end (and on cancellation).
base::Task<ControlResult<>> control_session_task(std::shared_ptr<ControlSession> session, std::unique_ptr<net::quic::RecvStream> recv,
                                                 DispatcherSeams seams);

// The read loop alone.
base::Task<ControlResult<>> control_frame_dispatcher(std::shared_ptr<ControlSession> session, net::quic::RecvStream& recv,
                                                     DispatcherSeams& seams);

// Puts a placement request in the pacer's slot and waits up to one second for its answer. On
// the timeout the request is taken back out of the slot when it is still this epoch's.
base::Task<ControlResult<>> await_pointer_handoff(std::shared_ptr<SharedControlState> shared, uint8_t edge, double position,
                                                  uint64_t epoch, PointerHandoffMode mode);

}  // namespace danvelo::control
