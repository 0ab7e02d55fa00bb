#include "commands/embedded_assets.h"

#include <brotli/decode.h>

#include <fmt/format.h>

namespace danvelo::commands {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> assets, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : assets)
    if (path == asset.name) return &asset;
  return nullptr;
}

std::string_view asset_content_type(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},                      {".ico", "image/x-icon"},
      {".json", "application/json"},         {".woff2", "font/woff2"},                   {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& t : kTypes)
    if (name.ends_with(t.ext)) return t.type;
  return "application/octet-stream";
}

base::Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  if (asset.size > kMaxAssetSize) return base::fail(fmt::format("asset {} is too large ({} bytes)", asset.name, asset.size));
  std::string out(asset.size, '\0');
  size_t decoded = out.size();
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  if (BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size)
    return base::fail(fmt::format("asset {} is damaged", asset.name));
  return out;
}

}  // namespace danvelo::commands
