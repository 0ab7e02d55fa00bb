#include "transport/peer_name.h"

#include <algorithm>

#include "base/unicode.h"
#include "diagnostics/log.h"
#include "transport/transport_service.h"

namespace danvelo::transport {

PeerName proven_peer_name(std::string_view trusted_name, const std::optional<std::string>& proved_name,
                          const std::optional<std::string>& proved_platform) {
  PeerName out{std::string(trusted_name), "", false};
  if (proved_name)
    if (auto shown = base::shown_device_name(*proved_name); shown && *shown != trusted_name) {
      out.name = std::move(*shown);
      out.renamed = true;
    }
  if (proved_platform && (*proved_platform == "windows" || *proved_platform == "macos" || *proved_platform == "linux"))
    out.platform = *proved_platform;
  return out;
}

bool keep_proven_name(pairing::TrustedDeviceStore& store, const pairing::PublicKeyBytes& key, std::string_view device_id,
                      std::string_view name) {
  const auto devices = pairing::list_trusted_devices(store);
  auto it = std::ranges::find(devices, device_id, &pairing::TrustedDevice::device_id);
  if (it == devices.end() || it->display_name == name) return false;
  const bool kept = pairing::save_trusted_device(store, key, name, it->paired_at_millis).has_value();
  diagnostics::log_line(kTransportLogTarget,
                        std::string("event=peer_renamed peer=") + std::string(device_id.substr(0, 8)) + (kept ? " stored=true" : " stored=false"));
  return kept;
}

}  // namespace danvelo::transport
