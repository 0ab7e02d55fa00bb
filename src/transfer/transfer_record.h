#pragma once
// The record of one offered file, its JSON forms, the manifest of this computer's offers and
// the file id.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/json.h"
#include "base/result.h"

namespace danvelo::transfer {

struct TransferFileInfo {
  std::string file_id;
  std::string file_name;
  uint64_t file_size = 0;
  std::string fast_hash;
  uint64_t created_at_millis = 0;
  bool is_instant = false;
  std::string cache_path;
  std::string source_path;
  std::string uploader_device_id;
  std::string uploader_device_name;

  bool operator==(const TransferFileInfo&) const = default;
};

// The ten keys in their order.
base::json::Value to_json(const TransferFileInfo& info);
// Six keys are required (missing or repeated ones fail), four default to empty, others are ignored.
base::Result<TransferFileInfo> read_transfer_file_info(const base::json::Value& v);
base::Result<TransferFileInfo> parse_transfer_file_info(std::string_view text);
// Compact JSON: offers to peers and command answers.
base::Result<std::string> serialize_transfer_file_info(const TransferFileInfo& info);

// This computer's offers by file id, and beside them the BLAKE3 digest of each cached copy's
// whole content (64 hex digits), kept so equal content is recognised without rereading.
struct TransferManifest {
  std::unordered_map<std::string, TransferFileInfo> files;
  std::unordered_map<std::string, std::string> content_hashes;
};

// {"files": {id: record, ...}, "contentHashes": {id: digest, ...}}; `files` is required and
// must be an object. Digests that are not 64 lower-case hex digits, or name no record, are dropped.
base::Result<TransferManifest> parse_transfer_manifest(std::string_view text);
base::json::Value manifest_json(const TransferManifest& manifest);

// 32 lower-case hex digits from 16 bytes of the system random source.
base::Result<std::string> new_file_id();

bool is_lower_hex(std::string_view text, size_t length);

}  // namespace danvelo::transfer
