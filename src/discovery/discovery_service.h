#pragma once
// Discovery: announces this computer's DNS-SD record and keeps the list of neighbours that
// announce the same service. Runs two threads of its own ("danvelo-mdns-browser" and
// "danvelo-mdns-monitor") and never logs.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/async_sync.h"
#include "base/clock.h"
#include "base/poisonable_mutex.h"
#include "base/result.h"
#include "discovery/discovered_device.h"
#include "net/mdns/mdns.h"
#include "pairing/pairing_service.h"
#include "platform/platform_name.h"
#include "runtime/app_handle.h"

namespace danvelo::discovery {

inline constexpr const char* kServiceType = "_danvelo._udp.local.";
inline constexpr uint16_t kServicePort = 24816;  // the pairing listener
inline constexpr const char* kProtocolMajor = "1";
inline constexpr const char* kProtocolMinor = "6";
inline constexpr const char* kAnnouncedPlatform = platform::kPlatformName;
inline constexpr const char* kScanReportEvent = "scan-report-changed";
inline constexpr std::chrono::milliseconds kVerifyTimeout{800};

// Addresses kept per announced name: those of its latest announcement (at most
// kMaxAnnouncedAddresses) and the newest few it gave before, so that announcements that keep
// changing their address cannot grow the list.
inline constexpr size_t kMaxAnnouncedAddresses = 64;
inline constexpr size_t kMaxEarlierAddresses = 4;

struct DiscoveryState {
  std::string discovery_id;
  std::string device_name;
  std::string device_id;
  std::string device_code;
  std::optional<std::string> last_error;
  std::map<std::string, DiscoveredDevice> devices;
  std::map<std::string, std::set<std::string>> names_by_id;
  std::map<std::string, std::string> id_by_name;
  // The accepted record of each instance name, and the order in which names were first bound.
  // `devices` is built from them: the earliest bound name of an id gives the record with its
  // addresses; other names of the id add nothing.
  std::map<std::string, DiscoveredDevice> records_by_name;
  // The addresses of each name, newest first: those of its latest announcement, then the newest
  // few it gave before while it names the same device id.
  std::map<std::string, std::vector<std::string>> recent_by_name;
  std::map<std::string, uint64_t> bound_order;
  uint64_t next_bound_order = 0;
  uint64_t ignored_announcements = 0;
  bool discovery_ready = false;
  bool pairing_ready = false;
  bool allow_flash = true;
  // Woken (notify_all) after each change of the report.
  std::shared_ptr<base::Notify> changed = std::make_shared<base::Notify>();
};

// One mutex over the whole state; no other lock is taken while it is held (the event emission
// of a scan report excepted).
using SharedState = std::shared_ptr<base::PoisonableMutex<DiscoveryState>>;

// "disc-" and the 16 bytes as lower-case hex.
std::string discovery_id_from_bytes(std::span<const uint8_t, 16> bytes);

// The short id: the id without "disc-", first 12 characters.
std::string short_id(std::string_view discovery_id);

// The record announced for these values, or "ERR_DISCOVERY_ANNOUNCE: {reason}". A device name
// too long for one TXT item is cut on a character boundary so the record still fits.
base::Result<net::mdns::ServiceInfo> build_service_info(std::string_view discovery_id, std::string_view device_name,
                                                        std::string_view device_id, std::string_view device_code,
                                                        bool pairing_ready, bool allow_flash);

// Forgets one instance name; the device whose last name goes is removed. Caller holds the lock.
void remove_service_name(DiscoveryState& state, std::string_view full_name);

// Stores `text` as the last error and clears readiness; dropped when the lock is unusable.
void record_discovery_error(base::PoisonableMutex<DiscoveryState>& state, std::string text);

// The scan report of the state, or the empty report of an unusable lock.
ScanReport snapshot(base::PoisonableMutex<DiscoveryState>& state, const base::Clock& clock);

// Emits "scan-report-changed" (under the lock; nothing without an application) and wakes the
// state's change waiters; nothing with an unusable lock.
void emit_scan_report(base::PoisonableMutex<DiscoveryState>& state, runtime::AppHandle* app, const base::Clock& clock);

using InterfaceAddressSource = std::function<base::Result<std::vector<asio::ip::address>>()>;

// Checks one resolved announcement and updates the state.
void apply_resolved_service(base::PoisonableMutex<DiscoveryState>& state, std::string_view own_discovery_id,
                            const net::mdns::ResolvedService& service, runtime::AppHandle* app,
                            const InterfaceAddressSource& interface_addresses, const base::Clock& clock);

// What start_discovery stands on; the defaults are the real system.
struct DiscoveryEnvironment {
  net::mdns::ResponderFactory create_responder;  // default: the Avahi core
  InterfaceAddressSource interface_addresses;    // default: this computer's interfaces
  std::function<base::Status(std::span<uint8_t>)> random;  // default: the system random source
  const base::Clock* clock = nullptr;                      // default: the system clock
};

class DiscoveryService {
 public:
  ~DiscoveryService();

  // A started service has its responder.
  bool started() const { return responder_ != nullptr; }
  const SharedState& state() const { return state_; }

  // `scan_lan`: the current report.
  ScanReport scan_lan_body();

  // Asks every known instance to answer (dropping the silent ones), announces again and emits
  // the report.
  base::Status refresh_lan();

  // Re-announces with a new device name / flash-connect switch.
  base::Status rename_device(std::string_view display_name);
  base::Status set_disallow_flash(bool disallowed);
  // Re-announces with the readiness `listener_ready` holds now, when that differs from the
  // announced one; nothing after shutdown. Calls are taken one at a time and each reads the flag
  // in its turn, so the last call announces the last value.
  base::Status publish_pairing_ready(const std::atomic<bool>& listener_ready);

  // The record stored under a discovery id; nothing for an unknown id,
  // "ERR_DISCOVERY_CACHE_LOCKED" for an unusable lock.
  base::Result<std::optional<DiscoveredDevice>> lookup_device(std::string_view discovery_id);

  // Withdraws the announcement (peers see it removed) and ends both threads. For a clean exit.
  void shutdown();

 private:
  friend std::shared_ptr<DiscoveryService> start_discovery(std::string, std::string, std::string, bool, runtime::AppHandle*,
                                                           DiscoveryEnvironment);
  base::Status reannounce(std::string_view failure_prefix, const std::function<void(DiscoveryState&)>& change);

  runtime::AppHandle* app_ = nullptr;
  std::shared_ptr<net::mdns::Responder> responder_;
  SharedState state_;
  DiscoveryEnvironment env_;
  std::atomic<bool> shut_down_{false};
  std::mutex pairing_ready_mutex_;  // taken before the state's lock, never inside it
  std::thread browser_;
  std::thread monitor_;
};

// Starts discovery: never fails; a failure leaves a service that is not started and has its
// last error set.
std::shared_ptr<DiscoveryService> start_discovery(std::string device_name, std::string device_id,
                                                  std::string device_code, bool pairing_ready, runtime::AppHandle* app,
                                                  DiscoveryEnvironment env = {});

// From now on the announcement's pairing_ready follows the pairing listener's readiness, both
// ways (a port that becomes free, a listener that fails), for as long as `discovery` lives.
void follow_pairing_listener(const std::shared_ptr<DiscoveryService>& discovery, pairing::PairingService& pairing);

}  // namespace danvelo::discovery
