// The transfer record and manifest readers, and the file-name rules on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unicode.h"
#include "transfer/file_names.h"
#include "transfer/transfer_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace t = danvelo::transfer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto info = t::parse_transfer_file_info(text)) {
    auto again = t::parse_transfer_file_info(t::serialize_transfer_file_info(*info).value());
    if (!again || !(*again == *info)) __builtin_trap();
  }
  if (auto manifest = t::parse_transfer_manifest(text)) {
    auto again = t::parse_transfer_manifest(danvelo::base::json::dump_pretty(t::manifest_json(*manifest)));
    if (!again || again->files != manifest->files) __builtin_trap();
  }
  std::string safe = t::safe_file_name(text);
  if (safe.empty() || safe.size() > t::kSafeNameMaxBytes) __builtin_trap();
  if (!danvelo::base::is_valid_utf8(safe) || safe.find('/') != std::string::npos || safe == "." || safe == "..") __builtin_trap();
  if (t::safe_file_name(safe) != safe) __builtin_trap();
  return 0;
}
