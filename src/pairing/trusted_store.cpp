#include "pairing/trusted_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <system_error>

#include "base/result.h"
#include "diagnostics/log.h"
#include "identity/device_id.h"
#include "pairing/protocol_identity.h"
#include "platform/files.h"

namespace danvelo::pairing {
namespace json = base::json;
namespace {

constexpr std::string_view kLogTarget = "pairing.store";
constexpr std::string_view kErrNameInvalid = "ERR_TRUSTED_STORE_NAME_INVALID";
constexpr std::string_view kErrLocked = "ERR_TRUSTED_STORE_LOCKED";
constexpr std::string_view kErrPubkeyLength = "ERR_TRUSTED_STORE_PUBKEY_LENGTH";
constexpr std::string_view kErrPubkeyEncoding = "ERR_TRUSTED_STORE_PUBKEY_ENCODING";

PairingError store_error(std::string_view code) { return PairingError::trusted_store(std::string(code)); }

base::Result<std::string> read_text(const json::Value& v) { return json::as_string(v); }

// One entry as read from the file. Only the key is needed to use it: the id and fingerprint are
// derived from the key, a missing or bad name is replaced and a missing or bad time reads as 0,
// all by the repair. `unusable` holds why an entry cannot be used at all.
struct ReadEntry {
  StoredTrustedDevice entry;
  std::string unusable;
  bool incomplete = false;  // a field was missing or unreadable and is filled in
};

ReadEntry read_entry(const json::Value& v) {
  static constexpr std::string_view kFields[] = {"device_id", "display_name", "fingerprint", "public_key", "paired_at_millis"};
  ReadEntry out;
  auto r = json::StructReader::open(v, "struct StoredTrustedDevice", kFields);
  if (!r) {
    out.unusable = r.error();
    return out;
  }
  auto text_or_empty = [&](size_t i) {
    auto t = r->required(i, read_text);
    if (!t) out.incomplete = true;
    return t ? std::move(*t) : std::string();
  };
  out.entry.device_id = text_or_empty(0);
  out.entry.display_name = text_or_empty(1);
  out.entry.fingerprint = text_or_empty(2);
  auto key = r->required(3, read_text);
  if (!key) out.unusable = key.error();
  else out.entry.public_key = std::move(*key);
  auto at = r->required(4, [](const json::Value& x) { return json::as_u128(x); });
  if (!at) out.incomplete = true;
  out.entry.paired_at_millis = at ? *at : 0;
  return out;
}

// How a log line names an entry: its position and, when it has one, the id it was stored under.
std::string entry_label(size_t index, const StoredTrustedDevice& e) {
  std::string label = fmt::format("#{}", index + 1);
  if (!e.device_id.empty() && e.device_id.size() <= 128) label += " " + e.device_id;
  return label;
}

struct StoreFile {
  uint32_t schema_version = 0;
  std::vector<ReadEntry> devices;
};

// The whole file is unreadable only when it is not JSON or lacks the version or the list; each
// entry is judged alone.
base::Result<StoreFile> parse_store_file(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  static constexpr std::string_view kFields[] = {"schema_version", "devices"};
  auto r = json::StructReader::open(*v, "struct StoreFile", kFields);
  if (!r) return std::unexpected(r.error());
  StoreFile out;
  auto version = r->required(0, [](const json::Value& x) { return json::as_u32(x); });
  if (!version) return std::unexpected(version.error());
  out.schema_version = *version;
  const json::Value* devices = r->get(1);
  if (!devices) return base::fail(json::missing_field("devices"));
  if (!devices->is_array()) return base::fail(json::invalid_type(*devices, "a sequence"));
  out.devices.reserve(devices->size());
  for (const auto& item : *devices) out.devices.push_back(read_entry(item));
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lower-case digits only: an upper-case key is refused like any other bad character.
std::expected<PublicKeyBytes, std::string_view> decode_key_hex(std::string_view text) {
  if (text.size() != 64) return std::unexpected(kErrPubkeyLength);
  PublicKeyBytes key{};
  for (size_t i = 0; i < key.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(kErrPubkeyEncoding);
    key[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  return key;
}

TrustedDevice view_of(const StoredTrustedDevice& e) { return {e.paired_at_millis, e.device_id, e.display_name, e.fingerprint}; }

struct Repaired {
  std::vector<StoredTrustedDevice> kept;
  bool changed = false;  // the file needs rewriting
  bool dropped = false;  // an entry was lost
};

// Applies the repair rules in file order.
Repaired repair_entries(std::vector<ReadEntry> entries) {
  Repaired out;
  std::set<std::string> seen;
  out.kept.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& [e, unusable, incomplete] = entries[i];
    if (!unusable.empty()) {
      diagnostics::log_line(kLogTarget, fmt::format("可信设备条目无法读取，予以丢弃 ({}): {}", entry_label(i, e), unusable));
      out.changed = out.dropped = true;
      continue;
    }
    if (incomplete) out.changed = true;
    if (!is_valid_device_name(e.display_name)) {
      e.display_name = kFallbackDeviceName;
      out.changed = true;
    }
    auto key = decode_key_hex(e.public_key);
    if (!key) {
      diagnostics::log_line(kLogTarget, "可信设备公钥无效，予以自动隔离丢弃: " + format_pairing_error(store_error(key.error())) +
                                            " (" + entry_label(i, e) + ")");
      out.changed = out.dropped = true;
      continue;
    }
    identity::DeviceIdentifiers ids = identity::derive_device_id(*key);
    if (e.device_id != ids.device_id || e.fingerprint != ids.fingerprint) {
      diagnostics::log_line(kLogTarget, fmt::format("检测到可信设备身份摘要格式升级或版本迁移 (原ID: {}, 新ID: {})，自动平滑升级",
                                                    e.device_id, ids.device_id));
      e.device_id = std::move(ids.device_id);
      e.fingerprint = std::move(ids.fingerprint);
      out.changed = true;
    }
    if (!seen.insert(e.device_id).second) {
      diagnostics::log_line(kLogTarget, fmt::format("发现重复的可信设备 ID: {}，予以合并去重", e.device_id));
      out.changed = out.dropped = true;
      continue;
    }
    out.kept.push_back(std::move(e));
  }
  return out;
}

}  // namespace

std::string public_key_hex(const PublicKeyBytes& public_key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : public_key) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

PairingStatus validate_device_name(std::string_view name) {
  if (!is_valid_device_name(name)) return pairing_fail(store_error(kErrNameInvalid));
  return {};
}

PairingError trusted_store_unavailable_error() { return PairingError::unavailable("可信设备库不可用"); }

std::string trusted_store_file_text(const std::vector<StoredTrustedDevice>& devices) {
  json::Value list = json::Value::array();
  for (const auto& e : devices) {
    json::Value item = json::Value::object();
    item["device_id"] = e.device_id;
    item["display_name"] = e.display_name;
    item["fingerprint"] = e.fingerprint;
    item["public_key"] = e.public_key;
    item["paired_at_millis"] = json::from_u128(e.paired_at_millis);
    list.push_back(std::move(item));
  }
  json::Value file = json::Value::object();
  file["schema_version"] = kTrustedStoreSchemaVersion;
  file["devices"] = std::move(list);
  return json::dump_pretty(file);
}

PairingStatus write_trusted_store_file(const std::filesystem::path& path, const std::vector<StoredTrustedDevice>& devices) {
  // An entry grants control of this computer's input: readable by the user only. A crash
  // mid-write leaves the old file whole.
  if (auto st = platform::write_file_atomic(path, trusted_store_file_text(devices), 0600); !st)
    return pairing_fail(PairingError::io(st.error()));
  return {};
}

PairingResult<std::shared_ptr<TrustedDeviceStore>> load_trusted_store(const std::filesystem::path& app_data_dir) {
  const std::filesystem::path path = app_data_dir / kTrustedStoreFile;
  platform::remove_write_leftovers(path);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return pairing_fail(PairingError::io(base::errno_text(ec.value())));
  if (!std::filesystem::exists(status)) return std::make_shared<TrustedDeviceStore>(path, std::vector<StoredTrustedDevice>{});

  auto text = platform::read_file(path);
  if (!text) return pairing_fail(PairingError::io(text.error()));
  auto parsed = parse_store_file(*text);
  if (!parsed) {
    diagnostics::log_line(kLogTarget, "可信设备库 JSON 解析异常，自动备份并重建: " + parsed.error());
    std::filesystem::path backup = path;
    backup += ".corrupted";
    std::error_code ignored;
    std::filesystem::rename(path, backup, ignored);
    return std::make_shared<TrustedDeviceStore>(path, std::vector<StoredTrustedDevice>{});
  }
  if (parsed->schema_version != kTrustedStoreSchemaVersion)
    diagnostics::log_line(kLogTarget, fmt::format("检测到不支持的可信设备库版本 {}，将重置为标准版本 {}", parsed->schema_version,
                                                  kTrustedStoreSchemaVersion));
  Repaired repaired = repair_entries(std::move(parsed->devices));
  if (repaired.dropped) {
    // What was dropped stays readable beside the store, as an unparsable file does.
    std::filesystem::path backup = path;
    backup += ".corrupted";
    (void)platform::write_file_atomic(backup, *text, 0600);
  }
  if (repaired.changed) (void)write_trusted_store_file(path, repaired.kept);  // a failed rewrite is ignored
  return std::make_shared<TrustedDeviceStore>(path, std::move(repaired.kept));
}

PairingResult<TrustedDevice> save_trusted_device(TrustedDeviceStore& store, const PublicKeyBytes& public_key,
                                                 std::string_view display_name, uint128 paired_at_millis) {
  if (auto st = validate_device_name(display_name); !st) return pairing_fail(st.error());
  identity::DeviceIdentifiers ids = identity::derive_device_id(public_key);
  StoredTrustedDevice entry{paired_at_millis, std::move(ids.device_id), std::string(display_name), std::move(ids.fingerprint),
                            public_key_hex(public_key)};
  {
    auto guard = store.devices_.lock();
    if (!guard) return pairing_fail(store_error(kErrLocked));
    std::vector<StoredTrustedDevice> next;
    next.reserve((*guard)->size() + 1);
    for (const auto& e : **guard)
      if (e.device_id != entry.device_id) next.push_back(e);
    next.push_back(entry);
    if (auto st = write_trusted_store_file(store.path_, next); !st) return pairing_fail(st.error());
    **guard = std::move(next);
  }
  store.changed->notify_all();
  return view_of(entry);
}

std::optional<TrustedPeer> find_trusted_device_by_key(TrustedDeviceStore& store, const PublicKeyBytes& public_key) {
  const std::string hex = public_key_hex(public_key);
  auto guard = store.devices_.lock();
  if (!guard) return std::nullopt;
  for (const auto& e : **guard)
    if (e.public_key == hex) return TrustedPeer{e.device_id, e.display_name, e.fingerprint, public_key};
  return std::nullopt;
}

std::vector<TrustedDevice> list_trusted_devices(TrustedDeviceStore& store) {
  std::vector<TrustedDevice> out;
  {
    auto guard = store.devices_.lock();
    if (!guard) return out;
    out.reserve((*guard)->size());
    for (const auto& e : **guard) out.push_back(view_of(e));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const TrustedDevice& a, const TrustedDevice& b) { return a.display_name < b.display_name; });
  return out;
}

PairingResult<bool> remove_trusted_device(TrustedDeviceStore& store, std::string_view device_id) {
  {
    auto guard = store.devices_.lock();
    if (!guard) return pairing_fail(store_error(kErrLocked));
    std::vector<StoredTrustedDevice> next;
    next.reserve((*guard)->size());
    for (const auto& e : **guard)
      if (e.device_id != device_id) next.push_back(e);
    if (next.size() == (*guard)->size()) return false;
    if (auto st = write_trusted_store_file(store.path_, next); !st) return pairing_fail(st.error());
    **guard = std::move(next);
  }
  store.changed->notify_all();
  return true;
}

}  // namespace danvelo::pairing
