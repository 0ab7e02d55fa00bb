#pragma once
// An in-process stand-in for the multicast network: every responder created from one bus sees
// the records of the others (and its own, as on a real network), with the addresses given to
// its host. Tests also deliver hand-made announcements and make a host stop answering.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/mdns/mdns.h"

namespace danvelo::net::mdns {

class MemoryResponder;

class MemoryBus : public std::enable_shared_from_this<MemoryBus> {
 public:
  static std::shared_ptr<MemoryBus> create();

  // A responder for a host with these addresses.
  std::shared_ptr<MemoryResponder> add_host(std::vector<asio::ip::address> addresses);

  // A factory for start_discovery that hands out hosts with these addresses.
  ResponderFactory factory(std::vector<asio::ip::address> addresses);

  // Delivers an announcement of `type` as if a host on the network had sent it.
  void deliver_resolved(std::string_view type, const ResolvedService& service);
  void deliver_removed(std::string_view type, std::string_view full_name);

  // The full names currently registered.
  std::vector<std::string> registered_names();

 private:
  friend class MemoryResponder;
  struct Registration {
    MemoryResponder* owner;
    ServiceInfo info;
  };
  void publish(MemoryResponder* owner, const ServiceInfo& info);
  void withdraw(MemoryResponder* owner);
  bool answers(std::string_view full_name);
  void deliver_all(std::string_view type, const BrowseEvent& event);
  ResolvedService resolved_of(const Registration& r);

  std::mutex mutex_;
  std::vector<std::weak_ptr<MemoryResponder>> hosts_;
  std::map<std::string, Registration> records_;  // by lower-cased full name
};

class MemoryResponder final : public Responder {
 public:
  MemoryResponder(std::shared_ptr<MemoryBus> bus, std::vector<asio::ip::address> addresses);
  ~MemoryResponder() override;

  base::Result<std::shared_ptr<MonitorQueue>> monitor() override;
  base::Result<std::shared_ptr<BrowseQueue>> browse(std::string_view service_type) override;
  base::Status register_service(const ServiceInfo& info) override;
  base::Status verify(std::string_view full_name, std::chrono::milliseconds timeout) override;
  void shutdown() override;

  // Test hooks: stop answering verification (as a host that vanished without a goodbye),
  // refuse the next call of one kind with `message`, report a background error.
  void set_answering(bool answering);
  enum class Op { monitor, browse, register_service };
  void fail_next(Op op, std::string message);
  void report_error(std::string message);
  int register_count() const;

 private:
  friend class MemoryBus;
  std::optional<std::string> take_failure(Op op);
  void push_browse(const std::string& type, const BrowseEvent& event);

  std::weak_ptr<MemoryBus> bus_;
  const std::vector<asio::ip::address> addresses_;
  mutable std::mutex mutex_;
  bool shut_ = false;
  bool answering_ = true;
  int registers_ = 0;
  std::map<Op, std::string> failures_;
  std::shared_ptr<MonitorQueue> monitor_ = std::make_shared<MonitorQueue>();
  std::vector<std::pair<std::string, std::shared_ptr<BrowseQueue>>> browsers_;  // lower-cased type
};

}  // namespace danvelo::net::mdns
