#pragma once
// The release manifest the updater reads (JSON):
//   {"version": "2.11.0", "notes": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "size": 1234, "signature": "<minisign signature text>"}}}
// A package's signature must carry the trusted comment tokens "version:<version>" and
// "platform:<platform>", so a signed package cannot be offered under another version.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace danvelo::shellnet {

inline constexpr size_t kMaxManifestBytes = 1u << 20;

struct ReleasePackage {
  std::string url;
  uint64_t size = 0;
  std::string signature;
};

struct ReleaseManifest {
  std::string version;
  std::string notes;
  std::map<std::string, ReleasePackage, std::less<>> platforms;
};

base::Result<ReleaseManifest> parse_release_manifest(std::string_view text);

// Dotted numeric versions of one to four parts ("2.10.1"); nullopt for anything else.
std::optional<std::vector<uint64_t>> parse_version(std::string_view text);
// <0, 0 or >0; both must parse.
int compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);

struct UpdateCandidate {
  std::string version;
  std::string notes;
  ReleasePackage package;
};

inline constexpr const char* kNoReleaseForPlatform = "could not find a release for your platform";

// The update this build should take: nullopt when the manifest's version is not newer; an
// error when the manifest names no package for `platform` or the current version is unreadable.
base::Result<std::optional<UpdateCandidate>> select_update(const ReleaseManifest& manifest, std::string_view current_version,
                                                           std::string_view platform);

// Whether the trusted comment names exactly this version and platform.
bool trusted_comment_matches(std::string_view comment, std::string_view version, std::string_view platform);

// The platform name of this build ("linux-x86_64", "linux-aarch64").
std::string_view this_platform();

}  // namespace danvelo::shellnet
