#include "sharing/sharing_service.h"

namespace danvelo::sharing {

namespace {

class SharingSink final : public input::CaptureEventSink {
 public:
  explicit SharingSink(std::weak_ptr<SharingService> service) : service_(std::move(service)) {}
  base::Status forward_input_event(input::InputPayload payload) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::forward_input_event(s, std::move(payload));
  }
  base::Status forward_lock_state(input::LockState locks) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::forward_lock_state(s, locks);
  }
  base::Status forward_pointer_motion(int32_t dx, int32_t dy) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::forward_pointer_motion(s, dx, dy);
  }
  base::Status observe_local_pointer(int32_t x, int32_t y, int32_t dx, int32_t dy) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    return sharing::observe_local_pointer(s, x, y, dx, dy);
  }
  base::Status report_capture_error(std::string message) override {
    auto s = service_.lock();
    if (!s) return base::fail("ERR_SHARING_STOPPED");
    fail_sharing(s, std::move(message));
    return {};
  }

 private:
  std::weak_ptr<SharingService> service_;
};

}  // namespace

std::shared_ptr<input::CaptureEventSink> make_capture_event_sink(const SharingServiceHandle& service) {
  return std::make_shared<SharingSink>(service);
}

SharingServiceHandle start_sharing_service(base::Executor executor, std::shared_ptr<transport::TransportService> transport,
                                           runtime::AppHandle* app, SharingOptions options) {
  SharingPorts ports = options.ports ? std::move(*options.ports) : transport_sharing_ports(std::move(transport));
  auto clock = options.clock ? options.clock : std::shared_ptr<const base::Clock>(std::shared_ptr<const base::Clock>{}, &base::system_clock());
  auto service = std::make_shared<SharingService>(executor, app, std::move(ports), std::move(clock));
  if (options.spawn_tasks) {
    asio::co_spawn(executor, input_forwarding_loop(service, service->forwarder_tx), asio::detached);
    asio::co_spawn(executor, sharing_watchdog(service), asio::detached);
  }
  return service;
}

}  // namespace danvelo::sharing
