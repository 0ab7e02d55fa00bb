#pragma once
// Updates: read the release manifest, pick this platform's package, download it into memory,
// verify its minisign signature against the build's public key (key id, signature, trusted
// comment naming this version and platform), and only then write it in place of the program
// file (a new file beside it, synced, made executable and renamed over the old one).
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "shellnet/http_client.h"
#include "shellnet/release_manifest.h"

namespace danvelo::shellnet {

inline constexpr size_t kMaxPackageBytes = 512u << 20;

struct UpdaterConfig {
  std::string manifest_url;  // empty: updates are not available in this build
  std::string public_key;    // minisign public key text
  std::string current_version;
  std::string platform;      // this_platform() unless a test says otherwise
  std::string install_path;  // the program file to replace
  std::string ca_file;       // tests: their own CA
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
};

inline constexpr const char* kUpdatesUnavailable = "updates are not available in this build";

// The newer release for this platform, or nullopt when this build is up to date.
base::Result<std::optional<UpdateCandidate>> check_for_update(const UpdaterConfig& config);

struct InstallProgress {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(size_t chunk)> chunk;
  std::function<void()> finished;
};

// Downloads, verifies and installs `candidate`; nothing is written unless the signature holds.
base::Status download_and_install(const UpdaterConfig& config, const UpdateCandidate& candidate, const InstallProgress& progress = {});

// Verifies a downloaded package against the key and the candidate (exposed for tests).
base::Status verify_package(const UpdaterConfig& config, const UpdateCandidate& candidate, std::string_view bytes);

// Writes `bytes` in place of `path` atomically, as an executable file.
base::Status install_file(const std::string& path, std::string_view bytes);

}  // namespace danvelo::shellnet
