#pragma once
// What the controlled side's pointer path uses of its session: the input lease (held, checked
// and dropped under the lease locks), the pointer handoff request slot the dispatcher fills, the
// negotiated protocol and peer platform, and the control stream for the two frames it sends.
// The control session implements it; tests give fakes.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/async.h"
#include "base/async_channel.h"
#include "input/injector.h"
#include "sharing/geometry.h"

namespace danvelo::control {

// A non-owning reference to a callable, for calls made while locks are held.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F&& f) : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
                          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
                        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

using TextResult = std::expected<void, std::string>;

// One request of the pointer handoff slot: place the cursor (handoff) or forget the placement
// (cancel), answered on `reply` with success or an error text.
struct PointerHandoffRequest {
  enum class Mode : uint8_t { Handoff, Cancel };
  uint8_t entry_edge = 255;  // 0..3 Left, Right, Top, Bottom; 255 none
  double position = 0;
  uint64_t epoch = 0;
  Mode mode = Mode::Handoff;
  std::optional<base::OneShotSender<TextResult>> reply;
};

class PointerSessionPort {
 public:
  virtual ~PointerSessionPort() = default;

  // Runs `op` with the lease's controller platform (255 when not recorded) while the registry
  // names this session's lease as holder for `epoch`, under the registry lock and then the lease
  // lock; with `require_active` the lease must also be activated and unexpired. False (and `op`
  // not run) when refused, a poisoned lock included.
  virtual bool with_lease(uint64_t epoch, bool require_active, FunctionRef<void(uint8_t controller_platform)> op) = 0;
  virtual bool input_lease_expired() = 0;
  // Sets the session's closing flag, clears its controller epoch and logs the reason.
  virtual void mark_handoff_failed(std::string_view reason) = 0;
  // The error's text form on failure.
  virtual TextResult release_leased_input(uint64_t epoch, input::Injector& injector) = 0;
  virtual TextResult drop_input_lease(input::Injector& injector) = 0;

  virtual std::optional<PointerHandoffRequest> take_pending_pointer_handoff() = 0;
  virtual uint8_t peer_runtime_platform() = 0;  // 255 unknown
  virtual bool input_applied_ack_agreed() = 0;

  // Queues ReturnEdge {epoch, edge, position in millionths} / InputAppliedAck {datagram channel,
  // sequence} on the control stream and waits for the write; the error's text form on failure.
  virtual base::Task<TextResult> queue_return_edge(uint64_t epoch, sharing::EdgeDirection edge, uint32_t position) = 0;
  virtual base::Task<TextResult> queue_pointer_applied_ack(uint64_t sequence) = 0;
};

}  // namespace danvelo::control
