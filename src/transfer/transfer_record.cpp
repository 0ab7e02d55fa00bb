#include "transfer/transfer_record.h"

#include <array>
#include <cstdio>

#include "crypto/random.h"

namespace danvelo::transfer {
namespace json = base::json;
namespace {

constexpr std::string_view kFields[] = {"fileId",    "fileName",   "fileSize",       "fastHash",         "createdAtMillis",
                                        "isInstant", "cachePath",  "sourcePath",     "uploaderDeviceId", "uploaderDeviceName"};
constexpr std::string_view kManifestFields[] = {"files", "contentHashes"};

}  // namespace

json::Value to_json(const TransferFileInfo& info) {
  json::Value v = json::Value::object();
  v["fileId"] = info.file_id;
  v["fileName"] = info.file_name;
  v["fileSize"] = info.file_size;
  v["fastHash"] = info.fast_hash;
  v["createdAtMillis"] = info.created_at_millis;
  v["isInstant"] = info.is_instant;
  v["cachePath"] = info.cache_path;
  v["sourcePath"] = info.source_path;
  v["uploaderDeviceId"] = info.uploader_device_id;
  v["uploaderDeviceName"] = info.uploader_device_name;
  return v;
}

base::Result<TransferFileInfo> read_transfer_file_info(const json::Value& v) {
  auto reader = json::StructReader::open(v, "struct TransferFileInfo", kFields);
  if (!reader) return std::unexpected(reader.error());
  TransferFileInfo info;
  auto text = [](const json::Value& x) { return json::as_string(x); };
  auto u64 = [](const json::Value& x) { return json::as_u64(x); };
  auto flag = [](const json::Value& x) { return json::as_bool(x); };
  auto id = reader->required(0, text);
  if (!id) return std::unexpected(id.error());
  auto name = reader->required(1, text);
  if (!name) return std::unexpected(name.error());
  auto size = reader->required(2, u64);
  if (!size) return std::unexpected(size.error());
  auto hash = reader->required(3, text);
  if (!hash) return std::unexpected(hash.error());
  auto created = reader->required(4, u64);
  if (!created) return std::unexpected(created.error());
  auto instant = reader->required(5, flag);
  if (!instant) return std::unexpected(instant.error());
  info.file_id = std::move(*id);
  info.file_name = std::move(*name);
  info.file_size = *size;
  info.fast_hash = std::move(*hash);
  info.created_at_millis = *created;
  info.is_instant = *instant;
  std::string* optional_texts[] = {&info.cache_path, &info.source_path, &info.uploader_device_id, &info.uploader_device_name};
  for (size_t i = 0; i < 4; ++i) {
    // Absent means empty; present means a string.
    const json::Value* member = reader->get(6 + i);
    if (!member) continue;
    auto value = json::as_string(*member);
    if (!value) return std::unexpected(value.error());
    *optional_texts[i] = std::move(*value);
  }
  return info;
}

base::Result<TransferFileInfo> parse_transfer_file_info(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  return read_transfer_file_info(*doc);
}

base::Result<std::string> serialize_transfer_file_info(const TransferFileInfo& info) {
  try {
    return json::dump_compact(to_json(info));
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

bool is_lower_hex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

base::Result<TransferManifest> parse_transfer_manifest(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return std::unexpected(doc.error());
  auto reader = json::StructReader::open(*doc, "struct TransferManifest", kManifestFields);
  if (!reader) return std::unexpected(reader.error());
  const json::Value* files = reader->get(0);
  if (!files) return base::fail(json::missing_field("files"));
  if (!files->is_object()) return base::fail(json::invalid_type(*files, "a map"));
  TransferManifest manifest;
  for (const auto& [key, value] : files->items()) {
    auto info = read_transfer_file_info(value);
    if (!info) return std::unexpected(info.error());
    manifest.files.insert_or_assign(key, std::move(*info));
  }
  if (const json::Value* hashes = reader->get(1); hashes && hashes->is_object()) {
    for (const auto& [key, value] : hashes->items()) {
      if (!value.is_string() || !manifest.files.contains(key)) continue;
      const auto& digest = value.get_ref<const std::string&>();
      if (is_lower_hex(digest, 64)) manifest.content_hashes.emplace(key, digest);
    }
  }
  return manifest;
}

json::Value manifest_json(const TransferManifest& manifest) {
  json::Value files = json::Value::object();
  for (const auto& [id, info] : manifest.files) files[id] = to_json(info);
  json::Value hashes = json::Value::object();
  for (const auto& [id, digest] : manifest.content_hashes)
    if (manifest.files.contains(id)) hashes[id] = digest;
  json::Value out = json::Value::object();
  out["files"] = std::move(files);
  out["contentHashes"] = std::move(hashes);
  return out;
}

base::Result<std::string> new_file_id() {
  std::array<uint8_t, 16> bytes{};
  if (auto st = crypto::fill_random(bytes); !st) return std::unexpected(st.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace danvelo::transfer
