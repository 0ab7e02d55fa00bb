#include "commands/embedded_assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace danvelo::commands {
namespace {

std::string compress(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, LookupTypesAndDecompression) {
  std::string page = "<!doctype html><title>Danvelo</title>";
  std::string script(5000, 'x');
  std::string packed_page = compress(page), packed_script = compress(script);
  auto bytes = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  const EmbeddedAsset assets[] = {
      {"/index.html", bytes(packed_page), packed_page.size(), page.size()},
      {"/assets/index-abc.js", bytes(packed_script), packed_script.size(), script.size()},
      {"/assets/short.css", bytes(packed_script), packed_script.size(), script.size() - 1},  // recorded size wrong
      {"/assets/garbage.svg", bytes(page), page.size(), 10},                                // not Brotli
      {"/assets/huge.png", bytes(packed_page), packed_page.size(), kMaxAssetSize + 1},
  };
  EXPECT_EQ(find_asset(assets, "/"), &assets[0]);
  EXPECT_EQ(find_asset(assets, ""), &assets[0]);
  EXPECT_EQ(find_asset(assets, "/assets/index-abc.js"), &assets[1]);
  for (const char* missing : {"/index.htm", "index.html", "/assets/../index.html", "/ASSETS/index-abc.js"})
    EXPECT_EQ(find_asset(assets, missing), nullptr) << missing;

  EXPECT_EQ(decompress_asset(assets[0]).value(), page);
  EXPECT_EQ(decompress_asset(assets[1]).value(), script);
  EXPECT_EQ(decompress_asset(assets[2]).error(), "asset /assets/short.css is damaged");
  EXPECT_EQ(decompress_asset(assets[3]).error(), "asset /assets/garbage.svg is damaged");
  EXPECT_FALSE(decompress_asset(assets[4]));

  EXPECT_EQ(asset_content_type("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(asset_content_type("/assets/a.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(asset_content_type("/a.svg"), "image/svg+xml");
  EXPECT_EQ(asset_content_type("/a.unknown"), "application/octet-stream");
}

}  // namespace
}  // namespace danvelo::commands
