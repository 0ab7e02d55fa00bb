#include "net/mdns/avahi_responder.h"

#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-core/core.h>
#include <avahi-core/log.h>
#include <avahi-core/lookup.h>
#include <avahi-core/publish.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/unicode.h"
#include "net/mdns/interface_addresses.h"
#include "net/mdns/unicast_probe.h"

namespace danvelo::net::mdns {

namespace {

// The core logs to stderr by default; this layer reports through its monitor queue instead.
void quiet_log(AvahiLogLevel, const char*) {}

std::string avahi_error(int code) { return avahi_strerror(code); }

// How often the interface addresses are compared with the published address records.
constexpr unsigned kAddressCheckMillis = 5000;
// A dropped instance is asked again after these waits (doubling from the first to the last), and
// shown again as soon as it answers.
constexpr std::chrono::milliseconds kReprobeFirst{2'000};
constexpr std::chrono::milliseconds kReprobeLast{10'000};
constexpr std::chrono::milliseconds kReprobeTimeout{800};

using AddressList = std::vector<std::pair<unsigned, asio::ip::address_v4>>;

// The IPv4 addresses of the interfaces that carry multicast, by interface index.
AddressList current_addresses() {
  AddressList out;
  if (auto list = list_interface_addresses()) {
    for (const auto& a : *list) {
      if (!a.address.is_v4() || a.loopback || !a.up || !a.multicast) continue;
      out.emplace_back(a.interface_index, a.address.to_v4());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string join_name(const char* name, const char* type, const char* domain) {
  char buf[AVAHI_DOMAIN_NAME_MAX];
  if (avahi_service_name_join(buf, sizeof buf, name, type, domain) < 0) return {};
  return std::string(buf) + ".";
}

asio::ip::address to_asio(const AvahiAddress& a) {
  if (a.proto == AVAHI_PROTO_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a.data.ipv4.address, 4);
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), a.data.ipv6.address, 16);
  return asio::ip::address_v6(b);
}

std::vector<TxtProperty> txt_of(AvahiStringList* list) {
  std::vector<TxtProperty> out;
  for (AvahiStringList* it = list; it; it = avahi_string_list_get_next(it)) {
    std::string item(reinterpret_cast<const char*>(avahi_string_list_get_text(it)), avahi_string_list_get_size(it));
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string::npos) {
      out.push_back({item, std::nullopt});
    } else {
      out.push_back({item.substr(0, eq), item.substr(eq + 1)});
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

// Avahi keeps a string list last item first and writes it reversed, so adding the items in
// order puts them on the wire in order.
AvahiStringList* txt_list_of(const std::vector<std::pair<std::string, std::string>>& properties) {
  AvahiStringList* txt = nullptr;
  for (const auto& [k, v] : properties) {
    txt = avahi_string_list_add_pair_arbitrary(txt, k.c_str(), reinterpret_cast<const uint8_t*>(v.data()), v.size());
  }
  return txt;
}

struct PollLock {
  explicit PollLock(AvahiThreadedPoll* p) : poll(p) { avahi_threaded_poll_lock(poll); }
  ~PollLock() { avahi_threaded_poll_unlock(poll); }
  AvahiThreadedPoll* poll;
};

class AvahiResponder;

struct Browser {
  AvahiResponder* owner = nullptr;
  std::string type;  // "_x._udp"
  std::string domain;
  AvahiSServiceBrowser* handle = nullptr;
  std::shared_ptr<BrowseQueue> queue;
};

struct Instance;

using Path = std::pair<AvahiIfIndex, AvahiProtocol>;

struct Resolver {
  Instance* instance = nullptr;
  AvahiSServiceResolver* handle = nullptr;
  std::optional<asio::ip::address> address;  // the latest one it reported
};

// The address records of the instance's host on one interface and protocol: a service resolver
// reports only one address, and a new one only once the old one is gone.
struct AddressWatch {
  Instance* instance = nullptr;
  AvahiSRecordBrowser* handle = nullptr;
  std::string host;
  std::vector<asio::ip::address> addresses;
};

struct Instance {
  AvahiResponder* owner = nullptr;
  Browser* browser = nullptr;
  std::string full_name;
  std::map<Path, std::unique_ptr<Resolver>> resolvers;
  std::map<Path, std::unique_ptr<AddressWatch>> watches;
  std::optional<ResolvedService> last;  // the latest resolution, addresses aside
  std::vector<asio::ip::address> pushed_addresses;
  // Verification failed: hidden until any record of it is heard again (a new resolution, a new
  // address record, or an answer to one of the probes that follow).
  bool dropped = false;
  std::chrono::steady_clock::time_point reprobe_at{};
  std::chrono::milliseconds reprobe_wait{kReprobeFirst};
};

std::vector<asio::ip::address> addresses_of(const Instance& instance) {
  std::vector<asio::ip::address> out;
  auto add = [&](const asio::ip::address& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& [k, r] : instance.resolvers) {
    if (r->address) add(*r->address);
  }
  for (const auto& [k, w] : instance.watches) {
    for (const auto& a : w->addresses) add(a);
  }
  return out;
}

void free_path(Instance& instance, const Path& path) {
  if (auto r = instance.resolvers.find(path); r != instance.resolvers.end()) {
    if (r->second->handle) avahi_s_service_resolver_free(r->second->handle);
    instance.resolvers.erase(r);
  }
  if (auto w = instance.watches.find(path); w != instance.watches.end()) {
    if (w->second->handle) avahi_s_record_browser_free(w->second->handle);
    instance.watches.erase(w);
  }
}

// Hands the latest resolution with every address known now to the browse queue.
void push_resolved(Instance& instance) {
  if (!instance.last) return;
  ResolvedService out = *instance.last;
  out.addresses = addresses_of(instance);
  instance.pushed_addresses = out.addresses;
  instance.dropped = false;
  instance.browser->queue->push(ServiceResolved{std::move(out)});
}

class AvahiResponder final : public Responder {
 public:
  explicit AvahiResponder(std::string host_label) : host_label_(std::move(host_label)) {}
  ~AvahiResponder() override { shutdown(); }

  base::Status start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) return base::fail("cannot create the poll loop");
    AvahiServerConfig config;
    avahi_server_config_init(&config);
    config.host_name = avahi_strdup(host_label_.c_str());
    config.use_ipv4 = 1;
    config.use_ipv6 = 0;
    config.publish_addresses = 0;
    config.publish_hinfo = 0;
    config.publish_workstation = 0;
    config.publish_domain = 0;
    config.disallow_other_stacks = 0;
    config.enable_reflector = 0;
    config.enable_wide_area = 0;
    int error = 0;
    server_ = avahi_server_new(avahi_threaded_poll_get(poll_), &config, &AvahiResponder::on_server, this, &error);
    avahi_server_config_free(&config);
    if (!server_) return base::fail(avahi_error(error));
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    timeval tv;
    address_check_ = api->timeout_new(api, avahi_elapse_time(&tv, kAddressCheckMillis, 0), &AvahiResponder::on_address_check, this);
    if (avahi_threaded_poll_start(poll_) < 0) return base::fail("cannot start the poll thread");
    started_ = true;
    reprober_ = std::thread([this] { reprobe_dropped(); });
    return base::ok();
  }

  base::Result<std::shared_ptr<MonitorQueue>> monitor() override {
    std::lock_guard lock(state_mutex_);
    if (shut_) return base::fail("responder is shut down");
    return monitor_;
  }

  base::Result<std::shared_ptr<BrowseQueue>> browse(std::string_view service_type) override {
    auto split = split_service_type(service_type);
    if (!split) return base::fail(fmt::format("invalid service type {}", service_type));
    std::lock_guard lock(state_mutex_);
    if (shut_) return base::fail("responder is shut down");
    PollLock poll_lock(poll_);
    auto browser = std::make_unique<Browser>();
    browser->owner = this;
    browser->type = split->first;
    browser->domain = split->second;
    browser->queue = std::make_shared<BrowseQueue>();
    browser->queue->push(SearchStarted{});
    browser->handle = avahi_s_service_browser_new(server_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, browser->type.c_str(),
                                                  browser->domain.c_str(), AvahiLookupFlags(0), &AvahiResponder::on_browse,
                                                  browser.get());
    if (!browser->handle) return base::fail(avahi_error(avahi_server_errno(server_)));
    auto queue = browser->queue;
    browsers_.push_back(std::move(browser));
    return queue;
  }

  base::Status register_service(const ServiceInfo& info) override {
    if (auto ok = check_service_info(info); !ok) return ok;
    std::lock_guard lock(state_mutex_);
    if (shut_) return base::fail("responder is shut down");
    PollLock poll_lock(poll_);
    wanted_ = info;
    if (avahi_server_get_state(server_) != AVAHI_SERVER_RUNNING) return base::ok();  // published once running
    return publish();
  }

  base::Status verify(std::string_view full_name, std::chrono::milliseconds timeout) override {
    std::vector<asio::ip::address> addresses;
    std::string key = base::ascii_lower(full_name);
    {
      std::lock_guard lock(state_mutex_);
      if (shut_) return base::fail("responder is shut down");
      PollLock poll_lock(poll_);
      auto it = instances_.find(key);
      if (it == instances_.end()) return base::fail("unknown instance");
      addresses = addresses_of(*it->second);
    }
    std::vector<asio::ip::address_v4> via;
    for (const auto& [index, local] : current_addresses()) via.push_back(local);
    auto answered = probe_instance(full_name, addresses, timeout, 5353, via);
    if (answered) return answered;
    std::lock_guard lock(state_mutex_);
    if (shut_) return answered;
    PollLock poll_lock(poll_);
    auto it = instances_.find(key);
    if (it != instances_.end() && !it->second->dropped) {
      it->second->dropped = true;
      it->second->reprobe_wait = kReprobeFirst;
      it->second->reprobe_at = std::chrono::steady_clock::now() + kReprobeFirst;
      it->second->browser->queue->push(ServiceRemoved{it->second->full_name});
      {
        std::lock_guard wake(reprobe_mutex_);
        reprobe_pending_ = true;
      }
      reprobe_wake_.notify_all();
    }
    return answered;
  }

  void shutdown() override {
    {
      std::lock_guard lock(reprobe_mutex_);
      reprobe_stop_ = true;
    }
    reprobe_wake_.notify_all();
    if (reprober_.joinable() && reprober_.get_id() != std::this_thread::get_id()) reprober_.join();
    std::lock_guard lock(state_mutex_);
    if (shut_) return;
    shut_ = true;
    if (started_) {
      {
        PollLock poll_lock(poll_);
        // Freeing the group sends goodbye packets; give the poll thread a moment to send them.
        if (group_) {
          avahi_s_entry_group_free(group_);
          group_ = nullptr;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      avahi_threaded_poll_stop(poll_);
    }
    for (auto& [name, instance] : instances_) {
      std::vector<Path> paths;
      for (auto& [key, r] : instance->resolvers) paths.push_back(key);
      for (auto& [key, w] : instance->watches) paths.push_back(key);
      for (const auto& path : paths) free_path(*instance, path);
    }
    instances_.clear();
    if (address_check_) avahi_threaded_poll_get(poll_)->timeout_free(address_check_);
    address_check_ = nullptr;
    for (auto& b : browsers_) {
      if (b->handle) avahi_s_service_browser_free(b->handle);
      b->queue->close();
    }
    browsers_.clear();
    if (group_) avahi_s_entry_group_free(group_);
    group_ = nullptr;
    if (server_) avahi_server_free(server_);
    server_ = nullptr;
    if (poll_) avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
    monitor_->close();
  }

 private:
  // Called with the poll lock held.
  base::Status publish() {
    const ServiceInfo& info = *wanted_;
    auto split = split_service_type(info.service_type);
    AddressList addresses = current_addresses();
    bool same_record = group_ && published_ && published_->instance_name == info.instance_name &&
                       published_->service_type == info.service_type && published_->port == info.port &&
                       published_addresses_ == addresses && !host_renamed_;
    AvahiStringList* txt = txt_list_of(info.txt);
    auto free_txt = [&] { avahi_string_list_free(txt); };
    if (same_record) {
      int r = avahi_server_update_service_txt_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                     info.instance_name.c_str(), split->first.c_str(),
                                                     split->second.c_str(), txt);
      free_txt();
      if (r < 0) return base::fail(avahi_error(r));
      published_ = info;
      if (avahi_s_entry_group_get_state(group_) == AVAHI_ENTRY_GROUP_ESTABLISHED) {
        monitor_->push(ServiceAnnounced{info.full_name()});
      }
      return base::ok();
    }
    if (!group_) {
      group_ = avahi_s_entry_group_new(server_, &AvahiResponder::on_group, this);
      if (!group_) {
        free_txt();
        return base::fail(avahi_error(avahi_server_errno(server_)));
      }
    } else {
      avahi_s_entry_group_reset(group_);
    }
    const char* host = avahi_server_get_host_name_fqdn(server_);
    for (const auto& [index, v4] : addresses) {
      AvahiAddress a{};
      a.proto = AVAHI_PROTO_INET;
      auto bytes = v4.to_bytes();
      std::memcpy(&a.data.ipv4.address, bytes.data(), 4);
      int r = avahi_server_add_address(server_, group_, static_cast<AvahiIfIndex>(index), AVAHI_PROTO_INET,
                                       AVAHI_PUBLISH_NO_REVERSE, host, &a);
      if (r < 0) {
        free_txt();
        avahi_s_entry_group_reset(group_);
        return base::fail(avahi_error(r));
      }
    }
    int r = avahi_server_add_service_strlst(server_, group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                            info.instance_name.c_str(), split->first.c_str(), split->second.c_str(),
                                            host, info.port, txt);
    free_txt();
    if (r >= 0) r = avahi_s_entry_group_commit(group_);
    if (r < 0) {
      avahi_s_entry_group_reset(group_);
      return base::fail(avahi_error(r));
    }
    published_ = info;
    published_addresses_ = addresses;
    host_renamed_ = false;
    return base::ok();
  }

  static void on_server(AvahiServer* s, AvahiServerState state, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    if (!self->server_) self->server_ = s;  // the first call comes from inside avahi_server_new
    switch (state) {
      case AVAHI_SERVER_RUNNING:
        if (self->wanted_ && (!self->published_ || self->host_renamed_)) {
          if (auto ok = self->publish(); !ok) self->monitor_->push(ResponderError{ok.error()});
        }
        break;
      case AVAHI_SERVER_COLLISION: {
        char* alt = avahi_alternative_host_name(avahi_server_get_host_name(s));
        self->monitor_->push(ResponderNotice{fmt::format("host name collision, now {}", alt)});
        self->host_renamed_ = true;
        avahi_server_set_host_name(s, alt);
        avahi_free(alt);
        break;
      }
      case AVAHI_SERVER_REGISTERING:
        if (self->group_) avahi_s_entry_group_reset(self->group_);
        self->host_renamed_ = self->published_.has_value();
        break;
      case AVAHI_SERVER_FAILURE:
        self->monitor_->push(ResponderError{avahi_error(avahi_server_errno(s))});
        break;
      default:
        break;
    }
  }

  // Publishes again when an interface address came, went or changed.
  static void on_address_check(AvahiTimeout* timeout, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    if (self->wanted_ && self->published_ && avahi_server_get_state(self->server_) == AVAHI_SERVER_RUNNING &&
        current_addresses() != self->published_addresses_) {
      if (auto ok = self->publish(); !ok) self->monitor_->push(ResponderError{ok.error()});
    }
    timeval tv;
    avahi_threaded_poll_get(self->poll_)->timeout_update(timeout, avahi_elapse_time(&tv, kAddressCheckMillis, 0));
  }

  static void on_group(AvahiServer* s, AvahiSEntryGroup*, AvahiEntryGroupState state, void* userdata) {
    auto* self = static_cast<AvahiResponder*>(userdata);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (self->published_) self->monitor_->push(ServiceAnnounced{self->published_->full_name()});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self->monitor_->push(ResponderError{"service name collision"});
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self->monitor_->push(ResponderError{avahi_error(avahi_server_errno(s))});
        break;
      default:
        break;
    }
  }

  static void on_browse(AvahiSServiceBrowser*, AvahiIfIndex iface, AvahiProtocol proto, AvahiBrowserEvent event,
                        const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* browser = static_cast<Browser*>(userdata);
    AvahiResponder* self = browser->owner;
    switch (event) {
      case AVAHI_BROWSER_NEW: {
        std::string full = join_name(name, type, domain);
        if (full.empty()) return;
        auto& slot = self->instances_[base::ascii_lower(full)];
        if (!slot) {
          slot = std::make_unique<Instance>();
          slot->owner = self;
          slot->browser = browser;
          slot->full_name = full;
        }
        browser->queue->push(ServiceFound{full});
        auto key = std::make_pair(iface, proto);
        if (slot->resolvers.contains(key)) return;
        auto resolver = std::make_unique<Resolver>();
        resolver->instance = slot.get();
        // IPv4 addresses are asked for explicitly; a resolver stays after a failure and reports
        // again when the records appear.
        resolver->handle = avahi_s_service_resolver_new(self->server_, iface, proto, name, type, domain, AVAHI_PROTO_INET,
                                                        AvahiLookupFlags(0), &AvahiResponder::on_resolve, resolver.get());
        if (!resolver->handle) {
          self->monitor_->push(ResponderNotice{"cannot resolve " + full + ": " + avahi_error(avahi_server_errno(self->server_))});
          return;
        }
        slot->resolvers.emplace(key, std::move(resolver));
        break;
      }
      case AVAHI_BROWSER_REMOVE: {
        std::string full = join_name(name, type, domain);
        auto it = self->instances_.find(base::ascii_lower(full));
        if (it == self->instances_.end()) return;
        free_path(*it->second, std::make_pair(iface, proto));
        if (!it->second->resolvers.empty()) return;
        std::vector<Path> rest;
        for (auto& [key, w] : it->second->watches) rest.push_back(key);
        for (const auto& path : rest) free_path(*it->second, path);
        bool dropped = it->second->dropped;
        self->instances_.erase(it);
        if (!dropped) browser->queue->push(ServiceRemoved{full});
        break;
      }
      case AVAHI_BROWSER_FAILURE:
        browser->queue->push(SearchStopped{});
        break;
      default:
        break;
    }
  }

  static void on_resolve(AvahiSServiceResolver*, AvahiIfIndex iface, AvahiProtocol proto, AvahiResolverEvent event,
                         const char*, const char*, const char*, const char* host_name, const AvahiAddress* a,
                         uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    if (event != AVAHI_RESOLVER_FOUND || !a) return;
    auto* resolver = static_cast<Resolver*>(userdata);
    Instance* instance = resolver->instance;
    AvahiResponder* self = instance->owner;
    resolver->address = to_asio(*a);
    ResolvedService latest;
    latest.full_name = instance->full_name;
    latest.host_name = host_name ? std::string(host_name) + "." : std::string();
    latest.port = port;
    latest.txt = txt_of(txt);
    instance->last = std::move(latest);
    if (host_name) self->watch_addresses(*instance, std::make_pair(iface, proto), host_name);
    push_resolved(*instance);
  }

  // Follows the A records of `host` on one path of the instance.
  void watch_addresses(Instance& instance, const Path& path, const std::string& host) {
    auto it = instance.watches.find(path);
    if (it != instance.watches.end()) {
      if (it->second->host == host) return;
      if (it->second->handle) avahi_s_record_browser_free(it->second->handle);
      instance.watches.erase(it);
    }
    auto watch = std::make_unique<AddressWatch>();
    watch->instance = &instance;
    watch->host = host;
    AvahiKey* key = avahi_key_new(host.c_str(), AVAHI_DNS_CLASS_IN, AVAHI_DNS_TYPE_A);
    if (!key) return;
    watch->handle = avahi_s_record_browser_new(server_, path.first, path.second, key, AVAHI_LOOKUP_USE_MULTICAST,
                                               &AvahiResponder::on_address_record, watch.get());
    avahi_key_unref(key);
    if (!watch->handle) return;
    instance.watches.emplace(path, std::move(watch));
  }

  static void on_address_record(AvahiSRecordBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event,
                                AvahiRecord* record, AvahiLookupResultFlags, void* userdata) {
    auto* watch = static_cast<AddressWatch*>(userdata);
    if (!record || (event != AVAHI_BROWSER_NEW && event != AVAHI_BROWSER_REMOVE)) return;
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &record->data.a.address.address, 4);
    asio::ip::address address = asio::ip::address_v4(b);
    auto& list = watch->addresses;
    auto found = std::find(list.begin(), list.end(), address);
    if (event == AVAHI_BROWSER_NEW && found == list.end()) list.push_back(address);
    if (event == AVAHI_BROWSER_REMOVE && found != list.end()) list.erase(found);
    Instance& instance = *watch->instance;
    // A dropped instance comes back with any record heard anew, not with records expiring.
    if (instance.dropped) {
      if (event == AVAHI_BROWSER_NEW) push_resolved(instance);
      return;
    }
    if (instance.last && addresses_of(instance) != instance.pushed_addresses) push_resolved(instance);
  }

  // Asks each dropped instance again, with waits that double up to kReprobeLast, until it answers
  // (it is then shown again) or goes; sleeps while none is dropped; ends with the shutdown.
  void reprobe_dropped() {
    for (;;) {
      {
        std::unique_lock lock(reprobe_mutex_);
        if (!reprobe_pending_) reprobe_wake_.wait(lock, [&] { return reprobe_stop_ || reprobe_pending_; });
        reprobe_wake_.wait_for(lock, kReprobeFirst / 4, [&] { return reprobe_stop_; });
        if (reprobe_stop_) return;
      }
      std::vector<std::pair<std::string, std::vector<asio::ip::address>>> due;
      {
        std::lock_guard lock(state_mutex_);
        if (shut_) return;
        PollLock poll_lock(poll_);
        const auto now = std::chrono::steady_clock::now();
        bool any = false;
        for (auto& [key, instance] : instances_) {
          any = any || instance->dropped;
          if (!instance->dropped || now < instance->reprobe_at) continue;
          instance->reprobe_wait = std::min(instance->reprobe_wait * 2, kReprobeLast);
          instance->reprobe_at = now + instance->reprobe_wait;
          due.emplace_back(key, addresses_of(*instance));
        }
        // Nothing dropped any more: sleep until a verification drops one. (A drop after this scan
        // sets the flag again under the same lock order.)
        if (!any) {
          std::lock_guard wake(reprobe_mutex_);
          reprobe_pending_ = false;
        }
      }
      if (due.empty()) continue;
      std::vector<asio::ip::address_v4> via;
      for (const auto& [index, local] : current_addresses()) via.push_back(local);
      for (const auto& [key, addresses] : due) {
        std::string full_name;
        {
          std::lock_guard lock(state_mutex_);
          if (shut_) return;
          auto it = instances_.find(key);
          if (it == instances_.end()) continue;
          full_name = it->second->full_name;
        }
        if (!probe_instance(full_name, addresses, kReprobeTimeout, 5353, via)) continue;
        std::lock_guard lock(state_mutex_);
        if (shut_) return;
        PollLock poll_lock(poll_);
        auto it = instances_.find(key);
        if (it != instances_.end() && it->second->dropped) push_resolved(*it->second);
      }
    }
  }

  const std::string host_label_;
  // Guards the lifetime of the Avahi objects against shutdown; taken before the poll lock.
  std::mutex state_mutex_;
  bool shut_ = false;
  bool started_ = false;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiServer* server_ = nullptr;
  // Below: touched only with the poll lock held (or from its callbacks).
  AvahiSEntryGroup* group_ = nullptr;
  std::optional<ServiceInfo> wanted_;
  std::optional<ServiceInfo> published_;
  AddressList published_addresses_;
  AvahiTimeout* address_check_ = nullptr;
  bool host_renamed_ = false;
  std::vector<std::unique_ptr<Browser>> browsers_;
  std::map<std::string, std::unique_ptr<Instance>> instances_;
  std::shared_ptr<MonitorQueue> monitor_ = std::make_shared<MonitorQueue>();
  // The re-probing of dropped instances, on its own thread (a probe blocks up to its timeout).
  std::thread reprober_;
  std::mutex reprobe_mutex_;
  std::condition_variable reprobe_wake_;
  bool reprobe_stop_ = false;
  bool reprobe_pending_ = false;  // an instance may be dropped: look every kReprobeFirst / 4
};

}  // namespace

base::Result<std::shared_ptr<Responder>> create_avahi_responder(const ResponderOptions& options) {
  // Under the test runner (which sets DANVELO_TESTDATA_DIR) multicast DNS runs only inside the
  // network namespaces of scripts/netns, never on this machine's own network.
  const char* testdata = std::getenv("DANVELO_TESTDATA_DIR");
  const char* netns = std::getenv("DANVELO_NETNS_INNER");
  if (testdata && !(netns && std::string_view(netns) == "1")) {
    return base::fail("multicast DNS is off in tests outside a test network namespace");
  }
  static std::once_flag quiet;
  std::call_once(quiet, [] { avahi_set_log_function(quiet_log); });
  auto responder = std::make_shared<AvahiResponder>(options.host_label);
  if (auto ok = responder->start(); !ok) return std::unexpected(ok.error());
  return responder;
}

std::vector<uint8_t> announced_txt_bytes(const std::vector<std::pair<std::string, std::string>>& txt) {
  AvahiStringList* list = txt_list_of(txt);
  std::vector<uint8_t> out(avahi_string_list_serialize(list, nullptr, 0));
  out.resize(avahi_string_list_serialize(list, out.data(), out.size()));
  avahi_string_list_free(list);
  return out;
}

std::vector<TxtProperty> parse_txt_bytes(std::span<const uint8_t> bytes) {
  AvahiStringList* list = nullptr;
  if (avahi_string_list_parse(bytes.data(), bytes.size(), &list) != 0) return {};
  auto out = txt_of(list);
  avahi_string_list_free(list);
  return out;
}

}  // namespace danvelo::net::mdns
