#include "shellnet/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace danvelo::shellnet {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

base::Result<std::vector<uint8_t>> decode_base64(std::string_view text, size_t expected) {
  std::vector<uint8_t> out(expected + 1);
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return base::fail("malformed base64");
  if (len != expected) return base::fail(fmt::format("expected {} bytes, found {}", expected, len));
  out.resize(len);
  return out;
}

// The lines of a text, a final line break optional, carriage returns dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string key_id_hex(const KeyId& id) {
  std::string out;
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

base::Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
  if (lines.size() != 1) return base::fail("malformed public key: expected one key line");
  auto bytes = decode_base64(lines[0], 2 + 8 + 32);
  if (!bytes) return base::fail("malformed public key: " + bytes.error());
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return base::fail("unsupported public key algorithm");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

base::Result<MinisignSignature> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return base::fail("malformed signature: expected four lines");
  if (!lines[0].starts_with(kUntrusted)) return base::fail("malformed signature: no untrusted comment");
  if (!lines[2].starts_with(kTrusted)) return base::fail("malformed signature: no trusted comment");
  auto sig = decode_base64(lines[1], 2 + 8 + 64);
  if (!sig) return base::fail("malformed signature: " + sig.error());
  MinisignSignature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    s.prehashed = true;
  } else if (!((*sig)[0] == 'E' && (*sig)[1] == 'd')) {
    return base::fail("unsupported signature algorithm");
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3], 64);
  if (!global) return base::fail("malformed global signature: " + global.error());
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

base::Result<std::string> verify_minisign(const MinisignPublicKey& key, std::string_view signature_text, std::span<const uint8_t> data) {
  auto sig = parse_signature(signature_text);
  if (!sig) return std::unexpected(sig.error());
  if (sig->key_id != key.key_id)
    return base::fail(fmt::format("signature key id {} does not match the trusted key {}", key_id_hex(sig->key_id), key_id_hex(key.key_id)));
  int rc;
  if (sig->prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return base::fail("signature verification failed");
  std::vector<uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key.key.data()) != 0)
    return base::fail("trusted comment signature verification failed");
  return sig->trusted_comment;
}

}  // namespace danvelo::shellnet
