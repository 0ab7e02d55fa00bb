#pragma once
// The in-memory twin of the QUIC layer: endpoints on a SimNetwork, connections made of ordered
// reliable pipes with adjustable flow control, datagrams with configurable loss, reordering and
// duplication, close codes, a random exporter per connection, a settable RTT and a clock that
// tests may replace with a manual one (it drives the idle timeout).
#include <memory>
#include <mutex>
#include <random>

#include "base/clock.h"
#include "net/quic/quic.h"

namespace danvelo::net::quic {

struct SimNetworkState;

class SimNetwork {
 public:
  explicit SimNetwork(const base::Clock* clock = nullptr);
  ~SimNetwork();
  // A process-wide network for callers that need only one.
  static std::shared_ptr<SimNetwork> shared();

  void set_datagram_loss(double probability);
  void set_datagram_reordering(double probability);  // a datagram overtakes the one before it
  void set_datagram_duplication(double probability);
  void set_stream_window(size_t bytes);  // bytes a stream holds before its writer waits
  void set_rtt(std::chrono::nanoseconds rtt);
  void set_seed(uint32_t seed);
  const base::Clock& clock() const;

  std::shared_ptr<SimNetworkState> state() const { return state_; }

 private:
  std::shared_ptr<SimNetworkState> state_;
};

std::expected<std::shared_ptr<Endpoint>, EndpointError> sim_endpoint(const base::Executor& ex, const EndpointConfig& config,
                                                                     std::shared_ptr<SimNetwork> network = SimNetwork::shared());

}  // namespace danvelo::net::quic
