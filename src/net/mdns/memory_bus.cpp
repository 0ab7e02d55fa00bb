#include "net/mdns/memory_bus.h"

#include "base/unicode.h"

namespace danvelo::net::mdns {

namespace {

std::string lower(std::string_view s) { return base::ascii_lower(s); }

std::string type_of(std::string_view full_name) {
  // The type is the last three labels ("_x._udp.local.").
  std::string_view s = full_name;
  size_t dots = 0;
  for (size_t i = s.size(); i-- > 0;) {
    if (s[i] == '.' && ++dots == 4) return lower(s.substr(i + 1));
  }
  return {};
}

}  // namespace

std::shared_ptr<MemoryBus> MemoryBus::create() { return std::shared_ptr<MemoryBus>(new MemoryBus()); }

std::shared_ptr<MemoryResponder> MemoryBus::add_host(std::vector<asio::ip::address> addresses) {
  auto host = std::make_shared<MemoryResponder>(shared_from_this(), std::move(addresses));
  std::lock_guard lock(mutex_);
  hosts_.push_back(host);
  return host;
}

ResponderFactory MemoryBus::factory(std::vector<asio::ip::address> addresses) {
  auto self = shared_from_this();
  return [self, addresses](const ResponderOptions&) -> base::Result<std::shared_ptr<Responder>> {
    return self->add_host(addresses);
  };
}

ResolvedService MemoryBus::resolved_of(const Registration& r) {
  ResolvedService s;
  s.full_name = r.info.full_name();
  s.host_name = r.info.host_name;
  s.port = r.info.port;
  s.addresses = r.owner->addresses_;
  for (const auto& [k, v] : r.info.txt) s.txt.push_back({k, v});
  return s;
}

void MemoryBus::deliver_all(std::string_view type, const BrowseEvent& event) {
  std::string t = lower(type);
  for (auto& weak : hosts_) {
    if (auto host = weak.lock()) host->push_browse(t, event);
  }
}

void MemoryBus::publish(MemoryResponder* owner, const ServiceInfo& info) {
  std::lock_guard lock(mutex_);
  std::string key = lower(info.full_name());
  auto it = records_.find(key);
  if (it != records_.end() && it->second.owner != owner) {
    // Another host holds the name: the newcomer loses, as after a failed probe.
    return;
  }
  records_[key] = Registration{owner, info};
  deliver_all(info.service_type, ServiceFound{info.full_name()});
  deliver_all(info.service_type, ServiceResolved{resolved_of(records_[key])});
}

void MemoryBus::withdraw(MemoryResponder* owner) {
  std::lock_guard lock(mutex_);
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->second.owner == owner) {
      auto info = it->second.info;
      it = records_.erase(it);
      deliver_all(info.service_type, ServiceRemoved{info.full_name()});
    } else {
      ++it;
    }
  }
}

bool MemoryBus::answers(std::string_view full_name) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(lower(full_name));
  if (it == records_.end()) return false;
  std::lock_guard owner_lock(it->second.owner->mutex_);
  return it->second.owner->answering_ && !it->second.owner->shut_;
}

void MemoryBus::deliver_resolved(std::string_view type, const ResolvedService& service) {
  std::lock_guard lock(mutex_);
  deliver_all(type, ServiceFound{service.full_name});
  deliver_all(type, ServiceResolved{service});
}

void MemoryBus::deliver_removed(std::string_view type, std::string_view full_name) {
  std::lock_guard lock(mutex_);
  deliver_all(type, ServiceRemoved{std::string(full_name)});
}

std::vector<std::string> MemoryBus::registered_names() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, r] : records_) out.push_back(r.info.full_name());
  return out;
}

MemoryResponder::MemoryResponder(std::shared_ptr<MemoryBus> bus, std::vector<asio::ip::address> addresses)
    : bus_(bus), addresses_(std::move(addresses)) {}

MemoryResponder::~MemoryResponder() { shutdown(); }

std::optional<std::string> MemoryResponder::take_failure(Op op) {
  auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  std::string message = std::move(it->second);
  failures_.erase(it);
  return message;
}

base::Result<std::shared_ptr<MonitorQueue>> MemoryResponder::monitor() {
  std::lock_guard lock(mutex_);
  if (shut_) return base::fail("responder is shut down");
  if (auto f = take_failure(Op::monitor)) return base::fail(*f);
  return monitor_;
}

base::Result<std::shared_ptr<BrowseQueue>> MemoryResponder::browse(std::string_view service_type) {
  if (!split_service_type(service_type)) return base::fail("invalid service type");
  auto bus = bus_.lock();
  if (!bus) return base::fail("bus is gone");
  std::shared_ptr<BrowseQueue> queue = std::make_shared<BrowseQueue>();
  {
    std::lock_guard lock(mutex_);
    if (shut_) return base::fail("responder is shut down");
    if (auto f = take_failure(Op::browse)) return base::fail(*f);
    queue->push(SearchStarted{});
  }
  // Records already on the bus arrive first, then everything published later.
  std::lock_guard bus_lock(bus->mutex_);
  {
    std::lock_guard lock(mutex_);
    browsers_.emplace_back(base::ascii_lower(service_type), queue);
  }
  for (const auto& [key, r] : bus->records_) {
    if (base::ascii_lower(r.info.service_type) != base::ascii_lower(service_type)) continue;
    queue->push(ServiceFound{r.info.full_name()});
    queue->push(ServiceResolved{bus->resolved_of(r)});
  }
  return queue;
}

base::Status MemoryResponder::register_service(const ServiceInfo& info) {
  if (auto ok = check_service_info(info); !ok) return ok;
  auto bus = bus_.lock();
  if (!bus) return base::fail("bus is gone");
  {
    std::lock_guard lock(mutex_);
    if (shut_) return base::fail("responder is shut down");
    if (auto f = take_failure(Op::register_service)) return base::fail(*f);
    ++registers_;
  }
  bus->publish(this, info);
  monitor_->push(ServiceAnnounced{info.full_name()});
  return base::ok();
}

base::Status MemoryResponder::verify(std::string_view full_name, std::chrono::milliseconds) {
  auto bus = bus_.lock();
  {
    std::lock_guard lock(mutex_);
    if (shut_) return base::fail("responder is shut down");
  }
  if (bus && bus->answers(full_name)) return base::ok();
  push_browse(type_of(full_name), ServiceRemoved{std::string(full_name)});
  return base::fail("no answer");
}

void MemoryResponder::shutdown() {
  std::vector<std::pair<std::string, std::shared_ptr<BrowseQueue>>> browsers;
  {
    std::lock_guard lock(mutex_);
    if (shut_) return;
    shut_ = true;
    browsers.swap(browsers_);
  }
  if (auto bus = bus_.lock()) bus->withdraw(this);
  for (auto& [t, q] : browsers) q->close();
  monitor_->close();
}

void MemoryResponder::set_answering(bool answering) {
  std::lock_guard lock(mutex_);
  answering_ = answering;
}

void MemoryResponder::fail_next(Op op, std::string message) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(message);
}

void MemoryResponder::report_error(std::string message) { monitor_->push(ResponderError{std::move(message)}); }

int MemoryResponder::register_count() const {
  std::lock_guard lock(mutex_);
  return registers_;
}

void MemoryResponder::push_browse(const std::string& type, const BrowseEvent& event) {
  std::lock_guard lock(mutex_);
  for (auto& [t, q] : browsers_) {
    if (t == type) q->push(event);
  }
}

}  // namespace danvelo::net::mdns
