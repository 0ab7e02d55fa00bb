// One test host for the discovery end-to-end tests: runs a discovery service on the Avahi
// backend and answers line commands on stdin with one JSON line each on stdout.
//   discovery_host [NAME [DEVICE_ID [DEVICE_CODE [ID_BYTE]]]]
// ID_BYTE (two hex digits) fills the 16 random bytes of the discovery id, so "00" gives an id that
// sorts before any other. Commands: scan | refresh | rename NAME | flash on|off | quit
// It refuses to run outside the namespaces that scripts/netns builds.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <string>

#include "base/json.h"
#include "discovery/discovery_service.h"
#include "pairing/flash_setting.h"
#include "runtime/language.h"
#include "support/recording_app.h"

using namespace danvelo;

namespace {

void answer(const base::Status& status) {
  base::json::Value v = base::json::Value::object();
  v["ok"] = status.has_value();
  if (!status) v["error"] = status.error();
  std::cout << base::json::dump_compact(v) << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const char* inner = std::getenv("DANVELO_NETNS_INNER");
  if (!inner || std::string(inner) != "1") {
    std::cerr << "discovery_host: run me inside scripts/netns\n";
    return 2;
  }
  std::string name = argc > 1 ? argv[1] : "Host";
  std::string device_id = argc > 2 ? argv[2] : "kv-" + std::string(64, 'a');
  std::string device_code = argc > 3 ? argv[3] : "123456789";
  discovery::DiscoveryEnvironment env;
  if (argc > 4) {
    const std::string fill_text = argv[4];
    if (fill_text.size() != 2 || !std::isxdigit(static_cast<unsigned char>(fill_text[0])) ||
        !std::isxdigit(static_cast<unsigned char>(fill_text[1]))) {
      std::cerr << "discovery_host: ID_BYTE must be two hex digits\n";
      return 2;
    }
    const auto fill = static_cast<uint8_t>(std::stoul(fill_text, nullptr, 16));
    env.random = [fill](std::span<uint8_t> bytes) -> base::Status {
      std::fill(bytes.begin(), bytes.end(), fill);
      return {};
    };
  }
  runtime::set_desktop_language_flag(1);
  testing::RecordingApp app;
  auto service = discovery::start_discovery(name, device_id, device_code, true, &app, std::move(env));
  {
    base::json::Value v = base::json::Value::object();
    v["started"] = service->started();
    if (auto g = service->state()->lock()) v["id"] = (*g)->discovery_id;
    std::cout << base::json::dump_compact(v) << std::endl;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "scan") {
      std::cout << base::json::dump_compact(discovery::to_json(service->scan_lan_body())) << std::endl;
    } else if (line == "refresh") {
      answer(service->refresh_lan());
    } else if (line.rfind("rename ", 0) == 0) {
      answer(service->rename_device(line.substr(7)));
    } else if (line == "flash on" || line == "flash off") {
      answer(service->set_disallow_flash(line == "flash off"));
    } else if (line == "quit") {
      break;
    } else {
      answer(base::fail("unknown command"));
    }
  }
  service->shutdown();
  std::cout << "{\"bye\":true}" << std::endl;
  return 0;
}
