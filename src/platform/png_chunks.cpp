#include "platform/png_chunks.h"

#include <array>
#include <cstring>

namespace danvelo::platform {
namespace {

constexpr std::array<uint8_t, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr auto kCrcTable = make_crc_table();

uint32_t read_be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

bool is_critical(std::string_view type) { return type[0] >= 'A' && type[0] <= 'Z'; }

}  // namespace

uint32_t png_crc32(std::span<const uint8_t> bytes, uint32_t crc) {
  uint32_t c = crc ^ 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool png_chunk_shapes_picture(std::string_view type) {
  for (std::string_view kept : {"tRNS", "gAMA", "cHRM", "sRGB", "iCCP", "pHYs"})
    if (type == kept) return true;
  return false;
}

base::Result<std::vector<uint8_t>> png_picture_only(std::span<const uint8_t> png) {
  if (png.size() < kSignature.size() || std::memcmp(png.data(), kSignature.data(), kSignature.size()) != 0)
    return base::fail("not a PNG file");
  std::vector<uint8_t> out(kSignature.begin(), kSignature.end());
  out.reserve(png.size());
  size_t at = kSignature.size();
  bool first = true;
  for (;;) {
    if (png.size() - at < 12) return base::fail("the file ends inside a chunk");
    const uint32_t length = read_be32(png.data() + at);
    if (length > 0x7FFFFFFFu || png.size() - at - 12 < length) return base::fail("the file ends inside a chunk");
    const std::string_view type(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    for (char c : type)
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return base::fail("a chunk type is not four letters");
    const auto whole = png.subspan(at, size_t{length} + 12);
    const bool intact = png_crc32(whole.subspan(4, size_t{length} + 4)) == read_be32(whole.data() + 8 + length);
    at += whole.size();
    if (first != (type == "IHDR")) return base::fail("IHDR is not the first chunk");
    first = false;
    bool keep;
    if (is_critical(type)) {
      if (type != "IHDR" && type != "PLTE" && type != "IDAT" && type != "IEND") return base::fail("unknown critical chunk " + std::string(type));
      if (!intact) return base::fail("bad checksum in " + std::string(type));
      keep = true;
    } else {
      keep = intact && png_chunk_shapes_picture(type) && (type != "iCCP" || length <= kMaxKeptIccProfile);
    }
    if (keep) out.insert(out.end(), whole.begin(), whole.end());
    if (type == "IEND") return out;  // what follows is no part of the picture
  }
}

}  // namespace danvelo::platform
