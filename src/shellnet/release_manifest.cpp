#include "shellnet/release_manifest.h"

#include <charconv>

#include <fmt/format.h>

#include "base/json.h"

namespace danvelo::shellnet {
namespace json = base::json;

namespace {

base::Result<std::string> text_field(const json::Value& obj, std::string_view name, bool required) {
  auto it = obj.find(std::string(name));
  if (it == obj.end() || it->is_null()) {
    if (required) return base::fail(fmt::format("malformed release manifest: {}", json::missing_field(name)));
    return std::string();
  }
  if (!it->is_string()) return base::fail(fmt::format("malformed release manifest: `{}`: {}", name, json::invalid_type(*it, "a string")));
  return it->get<std::string>();
}

}  // namespace

std::optional<std::vector<uint64_t>> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::vector<uint64_t> parts;
  while (true) {
    size_t dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    parts.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() > 4) return std::nullopt;
  return parts;
}

int compare_versions(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

base::Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  if (text.size() > kMaxManifestBytes) return base::fail("malformed release manifest: too large");
  auto doc = json::parse_strict(text);
  if (!doc) return base::fail("malformed release manifest: " + doc.error());
  if (!doc->is_object()) return base::fail("malformed release manifest: not an object");
  ReleaseManifest m;
  auto version = text_field(*doc, "version", true);
  if (!version) return std::unexpected(version.error());
  if (!parse_version(*version)) return base::fail(fmt::format("malformed release manifest: bad version `{}`", *version));
  m.version = *version;
  auto notes = text_field(*doc, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  m.notes = *notes;
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return base::fail("malformed release manifest: no platforms object");
  for (const auto& [name, entry] : platforms->items()) {
    if (!entry.is_object()) return base::fail(fmt::format("malformed release manifest: platform `{}` is not an object", name));
    ReleasePackage p;
    auto url = text_field(entry, "url", true);
    if (!url) return std::unexpected(url.error());
    if (!url->starts_with("https://")) return base::fail(fmt::format("malformed release manifest: platform `{}` has no HTTPS address", name));
    p.url = *url;
    auto sig = text_field(entry, "signature", true);
    if (!sig) return std::unexpected(sig.error());
    p.signature = *sig;
    auto size = entry.find("size");
    if (size == entry.end()) return base::fail(fmt::format("malformed release manifest: platform `{}` has no size", name));
    auto n = json::as_u64(*size);
    if (!n || *n == 0) return base::fail(fmt::format("malformed release manifest: platform `{}` has a bad size", name));
    p.size = *n;
    m.platforms.emplace(name, std::move(p));
  }
  return m;
}

base::Result<std::optional<UpdateCandidate>> select_update(const ReleaseManifest& manifest, std::string_view current_version,
                                                           std::string_view platform) {
  auto current = parse_version(current_version);
  if (!current) return base::fail(fmt::format("the running version `{}` is not a release version", current_version));
  auto offered = parse_version(manifest.version);
  if (!offered) return base::fail(fmt::format("malformed release manifest: bad version `{}`", manifest.version));
  if (compare_versions(*offered, *current) <= 0) return std::optional<UpdateCandidate>{};
  auto it = manifest.platforms.find(platform);
  if (it == manifest.platforms.end()) return base::fail(kNoReleaseForPlatform);
  return std::optional<UpdateCandidate>{UpdateCandidate{manifest.version, manifest.notes, it->second}};
}

bool trusted_comment_matches(std::string_view comment, std::string_view version, std::string_view platform) {
  bool version_ok = false, platform_ok = false;
  std::string want_version = fmt::format("version:{}", version), want_platform = fmt::format("platform:{}", platform);
  while (!comment.empty()) {
    size_t sp = comment.find_first_of(" \t");
    std::string_view token = comment.substr(0, sp);
    if (token.starts_with("version:")) {
      if (token != want_version) return false;
      version_ok = true;
    } else if (token.starts_with("platform:")) {
      if (token != want_platform) return false;
      platform_ok = true;
    }
    if (sp == std::string_view::npos) break;
    comment.remove_prefix(sp + 1);
  }
  return version_ok && platform_ok;
}

std::string_view this_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

}  // namespace danvelo::shellnet
