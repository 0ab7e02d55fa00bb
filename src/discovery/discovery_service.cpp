#include "discovery/discovery_service.h"

#include <algorithm>
#include <array>
#include <limits>
#include <system_error>
#include <variant>

#include "base/thread.h"
#include "base/unicode.h"
#include "crypto/random.h"
#include "discovery/announcement.h"
#include "net/mdns/avahi_responder.h"
#include "net/mdns/interface_addresses.h"
#include "pairing/flash_setting.h"
#include "runtime/language.h"

namespace danvelo::discovery {

namespace {

using State = base::PoisonableMutex<DiscoveryState>;

constexpr const char* kHexDigits = "0123456789abcdef";

// Largest device name value that keeps "device_name={value}" within one TXT item.
constexpr size_t kMaxDeviceNameBytes = net::mdns::kMaxTxtItemBytes - (sizeof("device_name=") - 1);

InterfaceAddressSource system_interface_addresses() {
  return []() -> base::Result<std::vector<asio::ip::address>> {
    auto list = net::mdns::list_interface_addresses();
    if (!list) return std::unexpected(list.error());
    std::vector<asio::ip::address> out;
    for (const auto& a : *list) out.push_back(a.address);
    return out;
  };
}

void fill_defaults(DiscoveryEnvironment& env) {
  if (!env.create_responder) env.create_responder = net::mdns::create_avahi_responder;
  if (!env.interface_addresses) env.interface_addresses = system_interface_addresses();
  if (!env.random) env.random = crypto::fill_random;
  if (!env.clock) env.clock = &base::system_clock();
}

struct BrowserContext {
  std::shared_ptr<net::mdns::BrowseQueue> queue;
  SharedState state;
  std::string own_id;
  runtime::AppHandle* app;
  InterfaceAddressSource interface_addresses;
  const base::Clock* clock;
};

void set_ready(State& state, bool ready) {
  if (auto g = state.lock()) (*g)->discovery_ready = ready;
}

void run_browser(const BrowserContext& c) {
  while (auto event = c.queue->receive()) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, net::mdns::SearchStarted>) {
            set_ready(*c.state, true);
          } else if constexpr (std::is_same_v<E, net::mdns::ServiceResolved>) {
            apply_resolved_service(*c.state, c.own_id, e.service, c.app, c.interface_addresses, *c.clock);
          } else if constexpr (std::is_same_v<E, net::mdns::ServiceRemoved>) {
            if (auto g = c.state->lock()) remove_service_name(**g, e.full_name);
            emit_scan_report(*c.state, c.app, *c.clock);
          } else if constexpr (std::is_same_v<E, net::mdns::SearchStopped>) {
            set_ready(*c.state, false);
          }
        },
        *event);
  }
}

void run_monitor(const std::shared_ptr<net::mdns::MonitorQueue>& queue, const SharedState& state) {
  while (auto event = queue->receive()) {
    if (std::holds_alternative<net::mdns::ServiceAnnounced>(*event)) {
      if (auto g = state->lock()) {
        (*g)->discovery_ready = true;
        (*g)->last_error.reset();
      }
    } else if (const auto* error = std::get_if<net::mdns::ResponderError>(&*event)) {
      record_discovery_error(*state, "ERR_DISCOVERY_MDNS_BACKGROUND: " + error->message);
    }
  }
}

}  // namespace

std::string discovery_id_from_bytes(std::span<const uint8_t, 16> bytes) {
  std::string id(kDiscoveryIdPrefix);
  for (uint8_t b : bytes) {
    id.push_back(kHexDigits[b >> 4]);
    id.push_back(kHexDigits[b & 0xf]);
  }
  return id;
}

std::string short_id(std::string_view discovery_id) {
  std::string_view rest = discovery_id;
  if (rest.starts_with(kDiscoveryIdPrefix)) rest.remove_prefix(kDiscoveryIdPrefix.size());
  return std::string(rest.substr(0, 12));
}

base::Result<net::mdns::ServiceInfo> build_service_info(std::string_view discovery_id, std::string_view device_name,
                                                        std::string_view device_id, std::string_view device_code,
                                                        bool pairing_ready, bool allow_flash) {
  std::string short_name = short_id(discovery_id);
  net::mdns::ServiceInfo info;
  info.service_type = kServiceType;
  info.instance_name = "Danvelo-" + short_name;
  info.host_name = "danvelo-" + short_name + ".local.";
  info.port = kServicePort;
  std::string name(device_name);
  if (name.size() > kMaxDeviceNameBytes && base::is_valid_utf8(name)) {
    name = std::string(base::truncate_utf8(name, kMaxDeviceNameBytes));
  }
  info.txt = {
      {"discovery_id", std::string(discovery_id)},
      {"device_name", std::move(name)},
      {"device_id", std::string(device_id)},
      {"device_code", std::string(device_code)},
      {"protocol_major", kProtocolMajor},
      {"protocol_minor", kProtocolMinor},
      {"pairing_ready", pairing_ready ? "true" : "false"},
      {"platform", kAnnouncedPlatform},
      {"allow_flash", allow_flash ? "true" : "false"},
  };
  if (auto ok = net::mdns::check_service_info(info); !ok) return base::fail("ERR_DISCOVERY_ANNOUNCE: " + ok.error());
  return info;
}

namespace {

// The newest addresses first: the announcement's own (at most kMaxAnnouncedAddresses), then the
// newest few of `earlier` not among them; the record lists them sorted.
void merge_addresses(DiscoveredDevice& into, std::vector<std::string>& recent, const std::vector<std::string>& earlier) {
  std::vector<std::string> next;
  for (const auto& a : into.addresses)
    if (next.size() < kMaxAnnouncedAddresses && std::find(next.begin(), next.end(), a) == next.end()) next.push_back(a);
  const size_t own = next.size();
  for (const auto& a : earlier)
    if (next.size() < own + kMaxEarlierAddresses && std::find(next.begin(), next.end(), a) == next.end()) next.push_back(a);
  recent = next;
  std::sort(next.begin(), next.end());
  into.addresses = std::move(next);
  if (!into.addresses.empty()) into.address = into.addresses.front();
}

// Rebuilds the device of `id` from the record of its earliest bound name. Another name under the
// same discovery id, whatever device id it announces, never changes the record nor adds its
// addresses: only the owner's own addresses are dialled.
void rebuild_device(DiscoveryState& state, const std::string& id) {
  auto names = state.names_by_id.find(id);
  if (names == state.names_by_id.end() || names->second.empty()) {
    state.devices.erase(id);
    return;
  }
  const std::string* owner = nullptr;
  for (const auto& name : names->second) {
    if (!state.records_by_name.contains(name)) continue;
    if (!owner || state.bound_order[name] < state.bound_order[*owner]) owner = &name;
  }
  if (!owner) {
    state.devices.erase(id);
    return;
  }
  state.devices[id] = state.records_by_name.at(*owner);
}

}  // namespace

void remove_service_name(DiscoveryState& state, std::string_view full_name) {
  std::string name = base::ascii_lower(full_name);
  state.records_by_name.erase(name);
  state.recent_by_name.erase(name);
  state.bound_order.erase(name);
  auto it = state.id_by_name.find(name);
  if (it == state.id_by_name.end()) return;
  std::string id = std::move(it->second);
  state.id_by_name.erase(it);
  auto names = state.names_by_id.find(id);
  if (names == state.names_by_id.end()) return;
  names->second.erase(name);
  if (names->second.empty()) state.names_by_id.erase(names);
  rebuild_device(state, id);
}

void record_discovery_error(State& state, std::string text) {
  auto g = state.lock();
  if (!g) return;
  (*g)->last_error = std::move(text);
  (*g)->discovery_ready = false;
}

namespace {

ScanReport report_of(const DiscoveryState& s, const base::Clock& clock) {
  ScanReport r;
  for (const auto& [id, d] : s.devices) r.devices.push_back(d);
  std::stable_sort(r.devices.begin(), r.devices.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  r.discovery_ready = s.discovery_ready;
  r.last_error = s.last_error;
  r.ignored_announcements = s.ignored_announcements;
  r.scanned_at_millis = clock.unix_millis();
  return r;
}

// What this device announces in its current state.
base::Result<net::mdns::ServiceInfo> service_info_of(const DiscoveryState& s) {
  return build_service_info(s.discovery_id, s.device_name, s.device_id, s.device_code, s.pairing_ready, s.allow_flash);
}

}  // namespace

ScanReport snapshot(State& state, const base::Clock& clock) {
  auto g = state.lock();
  if (!g) {
    ScanReport r;
    r.scanned_at_millis = clock.unix_millis();
    r.discovery_ready = false;
    r.last_error = "ERR_DISCOVERY_CACHE_LOCKED";
    return r;
  }
  return report_of(**g, clock);
}

void emit_scan_report(State& state, runtime::AppHandle* app, const base::Clock& clock) {
  std::shared_ptr<base::Notify> changed;
  if (auto g = state.lock()) {
    changed = (*g)->changed;
    if (app) (void)app->events().emit(kScanReportEvent, to_json(report_of(**g, clock)));
  }
  if (changed) changed->notify_all();
}

void apply_resolved_service(State& state, std::string_view own_discovery_id, const net::mdns::ResolvedService& service,
                            runtime::AppHandle* app, const InterfaceAddressSource& interface_addresses,
                            const base::Clock& clock) {
  std::optional<std::vector<asio::ip::address>> own;
  if (interface_addresses) {
    if (auto list = interface_addresses()) own = std::move(*list);
  }
  CheckContext context;
  context.own_discovery_id = own_discovery_id;
  context.interface_addresses = &own;
  context.english = runtime::language_is_english();
  context.now_millis = clock.unix_millis();
  auto checked = check_announcement(service, context);
  {
    auto g = state.lock();
    if (!g) return;
    DiscoveryState& s = **g;
    if (!checked) {
      remove_service_name(s, service.full_name);
      if (s.ignored_announcements != std::numeric_limits<uint64_t>::max()) ++s.ignored_announcements;
      return;
    }
    DiscoveredDevice device = std::move(*checked);
    std::string name = base::ascii_lower(service.full_name);
    auto bound = s.id_by_name.find(name);
    if (bound != s.id_by_name.end() && bound->second != device.id) remove_service_name(s, name);
    // An instance keeps its earlier addresses (the newest few) while it announces the same device id.
    const auto old = s.records_by_name.find(name);
    const bool same_device = old != s.records_by_name.end() && old->second.device_id == device.device_id;
    merge_addresses(device, s.recent_by_name[name], same_device ? s.recent_by_name[name] : std::vector<std::string>{});
    const std::string id = device.id;
    s.id_by_name[name] = id;
    s.names_by_id[id].insert(name);
    if (!s.bound_order.contains(name)) s.bound_order[name] = s.next_bound_order++;
    s.records_by_name[name] = std::move(device);
    rebuild_device(s, id);
  }
  emit_scan_report(state, app, clock);
}

std::shared_ptr<DiscoveryService> start_discovery(std::string device_name, std::string device_id,
                                                  std::string device_code, bool pairing_ready, runtime::AppHandle* app,
                                                  DiscoveryEnvironment env) {
  fill_defaults(env);
  std::shared_ptr<DiscoveryService> service(new DiscoveryService());
  service->app_ = app;
  service->env_ = env;
  DiscoveryState initial;
  initial.device_name = std::move(device_name);
  initial.device_id = std::move(device_id);
  initial.device_code = std::move(device_code);
  initial.pairing_ready = pairing_ready;
  service->state_ = std::make_shared<State>(std::move(initial));
  State& state = *service->state_;

  std::array<uint8_t, 16> bytes{};
  if (auto ok = env.random(bytes); !ok) {
    record_discovery_error(state, "ERR_DISCOVERY_RANDOM_ID: " + ok.error());
    return service;
  }
  std::string id = discovery_id_from_bytes(bytes);
  base::Result<net::mdns::ServiceInfo> info = [&] {
    auto g = state.lock_ignoring_poison();
    g->discovery_id = id;
    g->allow_flash = !pairing::disallow_flash();
    return service_info_of(*g);
  }();

  auto responder = env.create_responder(net::mdns::ResponderOptions{"danvelo-" + short_id(id)});
  if (!responder) {
    record_discovery_error(state, "ERR_DISCOVERY_MDNS_START: " + responder.error());
    return service;
  }
  auto fail = [&](std::string text) {
    (*responder)->shutdown();
    record_discovery_error(state, std::move(text));
    return service;
  };
  auto monitor = (*responder)->monitor();
  if (!monitor) return fail("ERR_DISCOVERY_MDNS_MONITOR: " + monitor.error());
  auto browse = (*responder)->browse(kServiceType);
  if (!browse) return fail("ERR_DISCOVERY_MDNS_BROWSE: " + browse.error());
  if (!info) return fail(info.error());
  if (auto ok = (*responder)->register_service(*info); !ok) return fail("ERR_DISCOVERY_MDNS_REGISTER: " + ok.error());

  BrowserContext context{*browse, service->state_, id, app, env.interface_addresses, env.clock};
  try {
    service->browser_ = base::spawn_named("danvelo-mdns-browser", [context] { run_browser(context); });
  } catch (const std::system_error& e) {
    return fail(std::string("ERR_DISCOVERY_BROWSER_SPAWN: ") + e.what());
  }
  try {
    auto queue = *monitor;
    auto shared = service->state_;
    service->monitor_ = base::spawn_named("danvelo-mdns-monitor", [queue, shared] { run_monitor(queue, shared); });
  } catch (const std::system_error& e) {
    (*responder)->shutdown();
    service->browser_.join();
    record_discovery_error(state, std::string("ERR_DISCOVERY_MONITOR_SPAWN: ") + e.what());
    return service;
  }
  set_ready(state, true);
  service->responder_ = std::move(*responder);
  return service;
}

DiscoveryService::~DiscoveryService() { shutdown(); }

void DiscoveryService::shutdown() {
  shut_down_.store(true);
  if (responder_) responder_->shutdown();
  for (std::thread* t : {&browser_, &monitor_}) {
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

ScanReport DiscoveryService::scan_lan_body() { return snapshot(*state_, *env_.clock); }

base::Status DiscoveryService::refresh_lan() {
  if (!started()) return base::fail("ERR_DISCOVERY_NOT_STARTED");
  std::vector<std::string> names;
  std::optional<base::Result<net::mdns::ServiceInfo>> info;
  {
    auto g = state_->lock();
    if (!g) return base::fail("ERR_DISCOVERY_CACHE_LOCKED");
    for (const auto& [n, owner] : (*g)->id_by_name) names.push_back(n);
    if (!(*g)->discovery_id.empty()) info = service_info_of(**g);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) (void)responder_->verify(n, kVerifyTimeout);
  if (info && *info) (void)responder_->register_service(**info);
  emit_scan_report(*state_, app_, *env_.clock);
  return base::ok();
}

base::Status DiscoveryService::reannounce(std::string_view failure_prefix,
                                          const std::function<void(DiscoveryState&)>& change) {
  if (!started()) return base::fail("ERR_DISCOVERY_NOT_STARTED");
  base::Result<net::mdns::ServiceInfo> info = [&]() -> base::Result<net::mdns::ServiceInfo> {
    auto g = state_->lock();
    if (!g) return base::fail("ERR_DISCOVERY_STATE_LOCKED");
    change(**g);
    return service_info_of(**g);
  }();
  if (!info) return std::unexpected(info.error());
  if (auto ok = responder_->register_service(*info); !ok) return base::fail(std::string(failure_prefix) + ok.error());
  return base::ok();
}

base::Status DiscoveryService::rename_device(std::string_view display_name) {
  std::string value(display_name);
  return reannounce("ERR_DISCOVERY_UPDATE_NAME: ", [&](DiscoveryState& s) { s.device_name = value; });
}

base::Status DiscoveryService::set_disallow_flash(bool disallowed) {
  return reannounce("ERR_DISCOVERY_UPDATE_FLASH: ", [&](DiscoveryState& s) { s.allow_flash = !disallowed; });
}

base::Status DiscoveryService::publish_pairing_ready(const std::atomic<bool>& listener_ready) {
  std::lock_guard order(pairing_ready_mutex_);
  if (shut_down_.load()) return base::ok();
  const bool ready = listener_ready.load();
  {
    auto g = state_->lock();
    if (!g) return base::fail("ERR_DISCOVERY_STATE_LOCKED");
    if ((*g)->pairing_ready == ready) return base::ok();
  }
  return reannounce("ERR_DISCOVERY_UPDATE_PAIRING: ", [ready](DiscoveryState& s) { s.pairing_ready = ready; });
}

void follow_pairing_listener(const std::shared_ptr<DiscoveryService>& discovery, pairing::PairingService& pairing) {
  if (!discovery) return;
  std::weak_ptr<DiscoveryService> weak = discovery;
  // The observer lives in the pairing service, so the flag it reads outlives it.
  const std::atomic<bool>* flag = &pairing.listener_ready;
  pairing.set_readiness_observer([weak, flag](bool) {
    if (auto service = weak.lock()) (void)service->publish_pairing_ready(*flag);
  });
  // A change between the start of discovery and the observer is taken up here.
  (void)discovery->publish_pairing_ready(*flag);
}

base::Result<std::optional<DiscoveredDevice>> DiscoveryService::lookup_device(std::string_view discovery_id) {
  auto g = state_->lock();
  if (!g) return base::fail("ERR_DISCOVERY_CACHE_LOCKED");
  auto it = (*g)->devices.find(std::string(discovery_id));
  if (it == (*g)->devices.end()) return std::optional<DiscoveredDevice>();
  return std::optional<DiscoveredDevice>(it->second);
}

}  // namespace danvelo::discovery
