#include "control/pointer_session_port.h"

#include "control/control_hello.h"
#include "control/control_message.h"
#include "diagnostics/log.h"

namespace danvelo::control {
namespace {

class ControlSessionPort final : public PointerSessionPort {
 public:
  explicit ControlSessionPort(std::shared_ptr<ControlSession> session) : session_(std::move(session)) {}

  InputLeaseState& lease() override { return *session_->lease; }

  void mark_handoff_failed(std::string_view reason) override {
    session_->closing->store(true);
    session_->shared->controller_epoch->store(0);
    diagnostics::log_line("transport.lease", "event=handoff_failed error=" + std::string(reason));
  }

  std::optional<PointerHandoffRequest> take_pending_pointer_handoff() override {
    return control::take_pending_pointer_handoff(*session_);
  }
  bool set_pacer_wake(std::function<void()> wake) override {
    std::lock_guard lk(session_->shared->pacer_wake_mu);
    session_->shared->pacer_wake = std::move(wake);
    return true;
  }
  uint8_t peer_runtime_platform() override { return control::peer_runtime_platform(*session_); }
  bool input_applied_ack_agreed() override {
    auto p = session_->protocol.get();
    return p && p->has(capability::kInputAppliedAck);
  }

  base::Task<TextResult> queue_return_edge(uint64_t epoch, sharing::EdgeDirection edge, uint32_t position) override {
    ControlMessage frame = msg::ReturnEdge{epoch, edge, position};
    co_return co_await queue(std::move(frame));
  }
  base::Task<TextResult> queue_pointer_applied_ack(uint64_t sequence) override {
    ControlMessage frame = msg::InputAppliedAck{AckChannel::Datagram, sequence};
    co_return co_await queue(std::move(frame));
  }

 private:
  base::Task<TextResult> queue(ControlMessage m) {
    auto r = co_await queue_control_frame(*session_->writer, m);
    if (!r) co_return std::unexpected(r.error().display());
    co_return TextResult{};
  }
  std::shared_ptr<ControlSession> session_;
};

}  // namespace

std::shared_ptr<PointerSessionPort> control_session_pointer_port(std::shared_ptr<ControlSession> session) {
  return std::make_shared<ControlSessionPort>(std::move(session));
}

}  // namespace danvelo::control
