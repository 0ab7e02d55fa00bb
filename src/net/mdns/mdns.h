#pragma once
// The narrow multicast DNS / DNS-SD layer discovery needs: a responder that announces one
// service record, browses one service type, verifies an instance and reports its own state.
// Backends: the embedded Avahi core (avahi_responder.h) and an in-process bus (memory_bus.h).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/result.h"
#include "net/mdns/event_queue.h"

namespace danvelo::net::mdns {

// A DNS TXT item holds at most 255 bytes ("key=value").
inline constexpr size_t kMaxTxtItemBytes = 255;

struct TxtProperty {
  std::string key;
  std::optional<std::string> value;  // nothing: the key was announced without "="; bytes as received
};

// One service record to announce.
struct ServiceInfo {
  std::string service_type;  // "_name._udp.local."
  std::string instance_name;
  std::string host_name;  // "label.local."
  uint16_t port = 0;
  std::vector<std::pair<std::string, std::string>> txt;  // in announcement order

  // "{instance}.{type}"
  std::string full_name() const;
};

// Refuses what a DNS-SD record cannot carry: an empty or dotted instance name, a type or host
// name that is not "...local.", an empty key, a key with "=" or outside printable ASCII, a key
// given twice (ignoring case), or an item over kMaxTxtItemBytes. The text says why.
base::Status check_service_info(const ServiceInfo& info);

// Splits "_name._udp.local." into ("_name._udp", "local"); nothing when malformed.
std::optional<std::pair<std::string, std::string>> split_service_type(std::string_view type);

struct ResolvedService {
  std::string full_name;
  std::string host_name;
  uint16_t port = 0;
  std::vector<asio::ip::address> addresses;  // every address seen for the instance so far
  std::vector<TxtProperty> txt;
};

struct SearchStarted {};
struct ServiceFound {
  std::string full_name;
};
struct ServiceResolved {
  ResolvedService service;
};
struct ServiceRemoved {
  std::string full_name;
};
struct SearchStopped {};
using BrowseEvent = std::variant<SearchStarted, ServiceFound, ServiceResolved, ServiceRemoved, SearchStopped>;

// This responder's record is announced on the network.
struct ServiceAnnounced {
  std::string full_name;
};
struct ResponderError {
  std::string message;
};
// Other state changes a backend reports (host name probing, collisions it resolved itself).
struct ResponderNotice {
  std::string text;
};
using MonitorEvent = std::variant<ServiceAnnounced, ResponderError, ResponderNotice>;

using BrowseQueue = EventQueue<BrowseEvent>;
using MonitorQueue = EventQueue<MonitorEvent>;

// Every call is thread-safe. After shutdown every queue is closed and every call fails.
class Responder {
 public:
  virtual ~Responder() = default;

  // The queue of responder events (one per responder; a second call returns the same queue).
  virtual base::Result<std::shared_ptr<MonitorQueue>> monitor() = 0;

  // Starts browsing one service type.
  virtual base::Result<std::shared_ptr<BrowseQueue>> browse(std::string_view service_type) = 0;

  // Announces the record; registering again under the same full name replaces it.
  virtual base::Status register_service(const ServiceInfo& info) = 0;

  // Asks the instance to answer within `timeout`; when it does not, the instance is dropped
  // and browsers see it removed. Fails when the instance did not answer.
  virtual base::Status verify(std::string_view full_name, std::chrono::milliseconds timeout) = 0;

  // Withdraws the record (peers see it go) and closes the queues. Idempotent.
  virtual void shutdown() = 0;
};

struct ResponderOptions {
  std::string host_label;  // the host name without ".local."
};

// How a service creates its responder; tests substitute the in-memory bus.
using ResponderFactory = std::function<base::Result<std::shared_ptr<Responder>>(const ResponderOptions&)>;

}  // namespace danvelo::net::mdns
