// SipHash against published vectors and libsodium, the fingerprints, and PNG decoding and encoding.
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>

#include <gtest/gtest.h>

#include "clipboard/clipboard_sync.h"
#include "platform/png_codec.h"
#include "clipboard/siphash.h"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;
using platform::decode_png_rgba;
using platform::encode_png_rgba;
using platform::kPngDecodeLimit;
using platform::read_png_size;

std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), uint8_t{0});
  return v;
}

std::vector<uint8_t> fixture(const std::string& name) {
  auto path = std::filesystem::path(std::getenv("DANVELO_SOURCE_DIR")) / "tests/clipboard/data" / name;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SipHash, PublishedVectors) {
  std::array<uint8_t, 16> key{};
  std::iota(key.begin(), key.end(), uint8_t{0});
  // SipHash-2-4 with key 00..0f over 00..(n-1).
  struct Row {
    size_t len;
    uint64_t want;
  };
  for (auto [len, want] : {Row{0, 0x726fdb47dd0e0e31}, Row{1, 0x74f839c593dc67fd}, Row{7, 0xab0200f58b01d137},
                           Row{8, 0x93f5f5799a932462}, Row{15, 0xa129ca6149be45e5}, Row{63, 0x958a324ceb064572}}) {
    EXPECT_EQ(siphash(2, 4, key, counting(len)), want) << len;
  }
  // SipHash-1-3 with the zero key over 00..(n-1).
  for (auto [len, want] : {Row{0, 0xd1fba762150c532c}, Row{1, 0x68a914128e01e473}, Row{2, 0x010bac45c41e3669},
                           Row{7, 0x2f098ab0c751325a}, Row{8, 0xead411e67ebe2eea}, Row{14, 0x7f86049379fbfe67}}) {
    EXPECT_EQ(siphash13_zero_key(counting(len)), want) << len;
  }
}

TEST(SipHash, MatchesLibsodiumShorthash) {
  ASSERT_GE(sodium_init(), 0);
  std::array<uint8_t, 16> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA5 ^ (i * 7));
  for (size_t len : {0u, 3u, 8u, 9u, 31u, 64u, 1000u}) {
    auto data = counting(len);
    uint8_t out[crypto_shorthash_BYTES];
    crypto_shorthash(out, data.data(), data.size(), key.data());
    uint64_t want = 0;
    for (int i = 7; i >= 0; --i) want = (want << 8) | out[i];
    EXPECT_EQ(siphash(2, 4, key, data), want) << len;
  }
}

TEST(SipHash, IncrementalEqualsWhole) {
  auto data = counting(200);
  SipHasher h(1, 3, {});
  h.update(std::span(data).first(3));
  h.update_byte(data[3]);
  h.update(std::span(data).subspan(4, 100));
  h.update(std::span(data).subspan(104));
  EXPECT_EQ(h.finish(), siphash13_zero_key(data));
}

TEST(Fingerprint, TextAndImage) {
  std::vector<uint8_t> bytes{'a', 'b', 0xFF};
  EXPECT_EQ(text_fingerprint("ab"), siphash13_zero_key(bytes));
  EXPECT_NE(text_fingerprint("ab"), text_fingerprint("ab "));

  std::vector<uint8_t> rgba(64 * 64 * 4, 7);
  SipHasher h(1, 3, {});
  h.update_u64_le(64);
  h.update_u64_le(64);
  h.update_u64_le(rgba.size());
  h.update(rgba);
  uint64_t fp = image_fingerprint(64, 64, rgba);
  EXPECT_EQ(fp, h.finish());
  // One pixel anywhere changes it, as does the shape.
  auto changed = rgba;
  changed[4 * 1001 + 2] ^= 1;
  EXPECT_NE(image_fingerprint(64, 64, changed), fp);
  EXPECT_NE(image_fingerprint(32, 128, rgba), fp);
}

TEST(Png, ColourTypesDecodeAsRgba8) {
  auto grey = decode_png_rgba(fixture("grey_2x2.png"));
  ASSERT_TRUE(grey) << grey.error();
  EXPECT_EQ(grey->width, 2u);
  EXPECT_EQ(grey->rgba, (std::vector<uint8_t>{0, 0, 0, 255, 85, 85, 85, 255, 170, 170, 170, 255, 255, 255, 255, 255}));

  auto deep = decode_png_rgba(fixture("rgb16_2x1.png"));
  ASSERT_TRUE(deep) << deep.error();
  EXPECT_EQ(deep->rgba, (std::vector<uint8_t>{0x12, 0x56, 0x9a, 255, 0xff, 0, 0x80, 255}));

  auto palette = decode_png_rgba(fixture("palette_3x1.png"));
  ASSERT_TRUE(palette) << palette.error();
  EXPECT_EQ(palette->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 255, 0, 128, 0, 0, 255, 255}));

  auto wide = read_png_size(fixture("rgba_8193x1.png"));
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->width, 8193u);
  EXPECT_EQ(wide->height, 1u);
}

TEST(Png, LimitRefusedBeforeDecoding) {
  auto huge = fixture("huge_header.png");
  auto size = read_png_size(huge);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 20000u);
  auto decoded = decode_png_rgba(huge);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error(), "decoded image needs 1600000000 bytes, above the limit of 536870912");
  // A small limit refuses an image that fits the default one.
  EXPECT_FALSE(decode_png_rgba(fixture("grey_2x2.png"), 15));
  EXPECT_TRUE(decode_png_rgba(fixture("grey_2x2.png"), 16));
}

TEST(Png, MalformedInputFails) {
  auto grey = fixture("grey_2x2.png");
  EXPECT_FALSE(decode_png_rgba(std::span(grey).first(20)));
  EXPECT_FALSE(decode_png_rgba(std::vector<uint8_t>{}));
  auto corrupt = grey;
  corrupt[corrupt.size() - 20] ^= 0xFF;  // inside IDAT: checksum fails
  EXPECT_FALSE(decode_png_rgba(corrupt));
}

TEST(Png, EncodeRoundTrips) {
  platform::RgbaImage image{3, 2, {}};
  for (int i = 0; i < 24; ++i) image.rgba.push_back(static_cast<uint8_t>(i * 10));
  auto png = encode_png_rgba(image);
  ASSERT_TRUE(png) << png.error();
  auto back = decode_png_rgba(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, image);
  EXPECT_FALSE(encode_png_rgba(platform::RgbaImage{3, 2, std::vector<uint8_t>(23)}));
  EXPECT_FALSE(encode_png_rgba(platform::RgbaImage{}));
}

}  // namespace
