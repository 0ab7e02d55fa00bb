#pragma once
// The name and mark an authenticated peer goes by. The peer says both in its identity proof, on
// the connection whose channel binding that proof signs, so they come from the device that proved
// its key and from no one else; an announcement on the LAN never enters here.
#include <optional>
#include <string>
#include <string_view>

#include "pairing/trusted_store.h"

namespace danvelo::transport {

struct PeerName {
  std::string name;      // the name every card of the device shows
  std::string platform;  // "windows", "macos", "linux", or empty when the peer said none
  bool renamed = false;  // true when `name` should replace the trusted record's
};

// The newest name the device proved (the one its proof carries, when it may be shown), else the
// trusted record's; the mark it proved, when it is one of the three systems.
PeerName proven_peer_name(std::string_view trusted_name, const std::optional<std::string>& proved_name,
                          const std::optional<std::string>& proved_platform);

// Writes a newer proven name into the device's trusted record, keeping its pairing time, so every
// card, list and later session names it so; nothing changes when the store refuses the name.
// True when the record changed.
bool keep_proven_name(pairing::TrustedDeviceStore& store, const pairing::PublicKeyBytes& key, std::string_view device_id,
                      std::string_view name);

}  // namespace danvelo::transport
