#pragma once
// The front-end bundle embedded in the binary: each file Brotli-compressed at build time,
// looked up by its path ("/index.html", "/assets/index-….js").
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace danvelo::commands {

struct EmbeddedAsset {
  const char* name;  // "/" followed by the path inside the bundle
  const unsigned char* brotli;
  size_t brotli_size;
  size_t size;  // after decompression
};

// Largest asset accepted on decompression.
inline constexpr size_t kMaxAssetSize = 64u << 20;

// The bundle; defined by the generated library dv_ui_assets, which only the program and the
// test host link.
std::span<const EmbeddedAsset> ui_assets();

// The asset for a request path: "/" and "" give "/index.html"; no other rewriting.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path);

// The media type by file extension; "application/octet-stream" for unknown ones.
std::string_view asset_content_type(std::string_view name);

// The asset's bytes; an error when the stored data do not decompress to the recorded size.
base::Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content security policy the page is served with: its own assets only.
inline constexpr const char* kPageContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace danvelo::commands
