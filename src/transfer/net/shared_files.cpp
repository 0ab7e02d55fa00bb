#include "transfer/net/shared_files.h"

#include <fmt/format.h>

#include <mutex>

#include "control/control_dispatcher.h"
#include "control/control_session.h"
#include "control/peer_notices.h"
#include "base/unicode.h"
#include "diagnostics/log.h"
#include "transfer/file_names.h"
#include "transfer/net/transfer_download.h"
#include "transfer/net/transfer_endpoint.h"
#include "transport/session_record.h"
#include "runtime/language.h"

namespace danvelo::transfer {
namespace {

void log(std::string message) { diagnostics::log_line(kTransferLogTarget, std::move(message)); }

struct Globals {
  std::mutex mutex;
  std::shared_ptr<TransferCache> cache;
  runtime::AppHandle* app = nullptr;
  std::weak_ptr<TransferEndpointState> endpoint;
  bool endpoint_set = false;
};

Globals& globals() {
  static Globals g;
  return g;
}

std::shared_ptr<TransferEndpointState> endpoint_global() {
  std::lock_guard lock(globals().mutex);
  return globals().endpoint.lock();
}

std::string own_device_id() {
  auto endpoint = endpoint_global();
  return endpoint && endpoint->transport ? endpoint->transport->local_device_id : std::string();
}

std::vector<std::shared_ptr<control::ControlSession>> live_controls(transport::TransportService& service) {
  std::vector<std::shared_ptr<control::ControlSession>> out;
  auto live = service.live.lock();
  if (!live) return out;
  for (const auto& [id, handles] : **live)
    if (handles.control) out.push_back(handles.control);
  return out;
}

base::Task<void> send_offers(const TransferCache& cache, control::ControlSession& session) {
  for (auto& text : own_offer_texts(cache)) {
    if (!text) continue;
    (void)co_await control::send_control_frame(session, std::move(*text));
  }
}

}  // namespace

void init_transfer_globals(std::shared_ptr<TransferCache> cache, runtime::AppHandle* app) {
  std::lock_guard lock(globals().mutex);
  if (!globals().cache) globals().cache = std::move(cache);
  if (!globals().app) globals().app = app;
}

void set_transfer_endpoint_global(const std::shared_ptr<TransferEndpointState>& endpoint) {
  std::lock_guard lock(globals().mutex);
  if (globals().endpoint_set) return;
  globals().endpoint = endpoint;
  globals().endpoint_set = true;
}

std::shared_ptr<TransferCache> transfer_cache_global() {
  std::lock_guard lock(globals().mutex);
  return globals().cache;
}

runtime::AppHandle* transfer_app_global() {
  std::lock_guard lock(globals().mutex);
  return globals().app;
}

void reset_transfer_globals_for_test() {
  std::lock_guard lock(globals().mutex);
  globals().cache.reset();
  globals().app = nullptr;
  globals().endpoint.reset();
  globals().endpoint_set = false;
}

base::Result<std::string> offer_text(TransferFileInfo info) {
  info.cache_path.clear();
  info.source_path.clear();
  return serialize_transfer_file_info(info);
}

std::vector<base::Result<std::string>> own_offer_texts(const TransferCache& cache) {
  std::vector<base::Result<std::string>> out;
  for (auto& info : list_shared_files(cache)) out.push_back(offer_text(std::move(info)));
  return out;
}

void broadcast_uploaded_files(transport::TransportService& service, std::string offer) {
  for (auto& control : live_controls(service))
    asio::co_spawn(service.executor, control::send_file_offer_task(std::move(control), offer), asio::detached);
}

void broadcast_deleted_files(transport::TransportService& service, std::string file_id) {
  for (auto& control : live_controls(service))
    asio::co_spawn(service.executor, control::send_file_delete(std::move(control), file_id), asio::detached);
}

void broadcast_file_refresh_request(transport::TransportService& service) {
  for (auto& control : live_controls(service))
    asio::co_spawn(service.executor, control::request_peer_file_list(std::move(control)), asio::detached);
}

base::Task<void> announce_shared_files(std::shared_ptr<TransferCache> cache, std::shared_ptr<control::ControlSession> session) {
  if (cache) co_await send_offers(*cache, *session);
  co_await control::request_peer_file_list(session);
}

base::Task<void> refresh_shared_files(runtime::AppHandle* app, std::shared_ptr<TransferCache> cache,
                                      std::shared_ptr<control::ControlSession> session) {
  co_await control::request_peer_file_list(session);
  if (cache) co_await send_offers(*cache, *session);
  if (app) (void)app->events().emit(kPeerFileRefreshedEvent, nullptr);
}

void on_peer_file_offer(TransferCache* cache, runtime::AppHandle* app, std::string_view text, const std::string& sender_id,
                        const std::string& sender_name, std::string_view own_device_id) {
  auto refuse = [](std::string_view reason) { log(fmt::format("event=peer_offer_refused reason={}", reason)); };
  if (text.size() > kMaxOfferTextBytes) return refuse("oversized");
  auto info = parse_transfer_file_info(text);
  if (!info) return;
  // The name is shown and proposed for saving: no controls, no reordering, a bounded length.
  info->file_name = base::sanitize_peer_text(info->file_name, SIZE_MAX);
  if (info->file_name.empty()) info->file_name = std::string(kUnnamedFile);
  const std::string_view refused = !is_lower_hex(info->file_id, 32)          ? "bad_file_id"
                                   : !is_lower_hex(info->fast_hash, 64)       ? "bad_fast_hash"
                                   : info->file_name.size() > kMaxOfferNameBytes ? "bad_file_name"
                                   : sender_id.empty()                        ? "unknown_sender"
                                   : sender_id == own_device_id               ? "own_device"
                                                                              : "";
  if (!refused.empty()) return refuse(refused);
  info->uploader_device_id = sender_id;
  info->uploader_device_name = sender_name;
  info->cache_path.clear();
  info->source_path.clear();
  log(runtime::in_run_language("收到来自对端的文件共享 Offer: {} ({})", "File offer from the peer: {} ({})", info->file_name, info->uploader_device_name));
  if (!cache) return;
  switch (insert_shared_file(*cache, *info)) {
    case PeerInsert::Inserted:
      break;
    case PeerInsert::StoreFull:
      return log(fmt::format("event=peer_offer_refused reason=peer_files_full limit={}", kMaxPeerFiles));
    case PeerInsert::DeviceFull:
      return log(fmt::format("event=peer_offer_refused reason=device_share_full records={} bytes={}", kMaxPeerFilesPerDevice,
                             kMaxPeerBytesPerDevice));
  }
  if (app) (void)app->events().emit(kPeerFileReceivedEvent, to_json(*info));
}

void on_peer_file_deleted(TransferCache* cache, runtime::AppHandle* app, std::string_view file_id, const std::string& sender_id) {
  if (!is_lower_hex(file_id, 32)) {
    log("event=peer_delete_refused reason=bad_file_id");
    return;
  }
  log(runtime::in_run_language("收到来自对端的文件删除广播: {}", "File withdrawn by the peer: {}", file_id));
  if (!cache) return;
  (void)remove_peer_file(*cache, sender_id, std::string(file_id));
  if (!app) return;
  base::json::Value payload = base::json::Value::object();
  payload["fileId"] = std::string(file_id);
  payload["uploaderDeviceId"] = sender_id;
  (void)app->events().emit(kPeerFileDeletedEvent, payload);
}

void install_transfer_transport_hooks(transport::TransportHooks& hooks, base::Executor executor) {
  hooks.announce_shared_files = [executor](std::shared_ptr<control::ControlSession> session) {
    asio::co_spawn(executor, announce_shared_files(transfer_cache_global(), std::move(session)), asio::detached);
  };
  hooks.refresh_shared_files = [executor](runtime::AppHandle* app, transport::SessionHandles handles) {
    if (!handles.control) return;
    asio::co_spawn(executor, refresh_shared_files(app, transfer_cache_global(), std::move(handles.control)), asio::detached);
  };
  hooks.file_dispatcher_hooks = [](control::DispatcherHooks& dispatcher, const std::string& device_id, const std::string& device_name) {
    dispatcher.on_peer_file_offer = [device_id, device_name](const std::string& text) {
      on_peer_file_offer(transfer_cache_global().get(), transfer_app_global(), text, device_id, device_name, own_device_id());
    };
    dispatcher.on_peer_file_deleted = [device_id](const std::string& text) {
      on_peer_file_deleted(transfer_cache_global().get(), transfer_app_global(), text, device_id);
    };
    dispatcher.list_shared_files = [] {
      auto cache = transfer_cache_global();
      if (!cache) return std::optional<std::vector<base::Result<std::string>>>();
      return std::optional<std::vector<base::Result<std::string>>>(own_offer_texts(*cache));
    };
  };
  hooks.trust_revoked = [](const std::string& device_id) {
    if (auto endpoint = endpoint_global()) close_device_transfer_connections(*endpoint, device_id);
  };
  // On a task of its own: the check waits for a registration that may be the caller.
  hooks.authenticated_session_ended = [executor](const std::string& device_id) {
    if (auto endpoint = endpoint_global())
      asio::post(executor, [endpoint, device_id] { end_downloads_without_session(*endpoint, device_id); });
  };
}

}  // namespace danvelo::transfer
