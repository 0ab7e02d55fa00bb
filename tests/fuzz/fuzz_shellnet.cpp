// The release manifest, minisign keys and signatures, versions and trusted comments.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shellnet/feedback.h"
#include "shellnet/minisign.h"
#include "shellnet/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sn = danvelo::shellnet;
  static const bool ready = sodium_init() >= 0;
  if (!ready) __builtin_trap();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto m = sn::parse_release_manifest(text)) (void)sn::select_update(*m, "2.10.1", "linux-x86_64");
  if (auto v = sn::parse_version(text); v && v->empty()) __builtin_trap();
  (void)sn::trusted_comment_matches(text, "2.11.0", "linux-x86_64");
  (void)sn::feedback_content_type_allowed(text);
  (void)sn::parse_public_key(text);
  static const sn::MinisignPublicKey key{};
  (void)sn::verify_minisign(key, text, {data, size});
  return 0;
}
