// The file-transfer drawer's shared-file commands: the listing, uploads and deletions (each
// announced to the connected peers), the refresh request, and saving and cancelling downloads.
// A shared file is named by `fileId` and `uploaderDeviceId` together.
#include <unordered_set>

#include <fmt/format.h>

#include "app/process_entry.h"
#include "commands/command_catalogue.h"
#include "identity/identity_store.h"
#include "transfer/net/shared_files.h"
#include "transfer/net/transfer_download.h"
#include "transfer/transfer_cache.h"
#include "transport/transport_queries.h"

namespace danvelo::commands {
namespace {

using transfer::TransferCache;
using transfer::TransferEndpointState;
using transport::TransportService;

constexpr uint64_t kDayMillis = 86'400'000;

// The ids of this computer's own uploads: the only ones a delete notice may name, since a
// peer's record (and its timestamp) is the peer's.
std::unordered_set<std::string> own_file_ids(const TransferCache& cache) {
  std::unordered_set<std::string> ids;
  for (const auto& info : transfer::list_shared_files(cache)) ids.insert(info.file_id);
  return ids;
}

// now - days, or 0 when that lies before 1970.
uint64_t cutoff_millis(uint64_t now, uint32_t days) {
  const uint64_t span = static_cast<uint64_t>(days) * kDayMillis;
  return now < span ? 0 : now - span;
}

}  // namespace

void register_transfer_commands(Catalogue& c) {
  c.add(sync_command(
      "get_cached_transfers",
      [](std::shared_ptr<TransferCache> cache, std::shared_ptr<TransportService> service) {
        return transfer::list_cached_transfers(*cache, transport::connected_peer_ids(*service));
      },
      arg::Service<TransferCache>{"cache"}, arg::Service<TransportService>{"transport"}));

  c.add(sync_command(
      "upload_files_to_cache",
      [](const std::vector<std::string>& paths, std::shared_ptr<TransferCache> cache, std::shared_ptr<identity::IdentityStore> identity,
         std::shared_ptr<TransportService> service) -> base::Result<std::vector<transfer::TransferFileInfo>> {
        auto summary = identity::device_identity_summary(*identity);
        if (!summary) return base::fail(identity::format_identity_error(summary.error()));
        std::vector<std::string> failures;
        auto added = transfer::cache_files(*cache, paths, summary->device_id, summary->display_name, &failures);
        for (const auto& info : added)
          if (auto offer = transfer::offer_text(info)) transfer::broadcast_uploaded_files(*service, std::move(*offer));
        // The files that were cached are shared all the same; the page lists them again.
        if (!failures.empty())
          return base::fail(failures.size() == 1 ? fmt::format("ERR_TRANSFER_UPLOAD_FAILED: {}", failures.front())
                                                 : fmt::format("ERR_TRANSFER_UPLOAD_FAILED: {} (and {} more)", failures.front(), failures.size() - 1));
        return added;
      },
      arg::TextList{"paths"}, arg::Service<TransferCache>{"cache"}, arg::Service<identity::IdentityStore>{"identity"},
      arg::Service<TransportService>{"transport"}));

  // A peer's file (its uploader named and not this device) leaves only this computer's list:
  // a delete notice would name this device's own records on the peers.
  c.add(sync_command(
      "delete_cached_file",
      [](std::string file_id, std::optional<std::string> uploader, std::shared_ptr<TransferCache> cache,
         std::shared_ptr<TransportService> service) -> base::Status {
        if (uploader && !uploader->empty() && *uploader != service->local_device_id) {
          transfer::remove_peer_file(*cache, *uploader, file_id);
          return {};
        }
        if (auto removed = transfer::remove_cached_file(*cache, file_id); !removed) return removed;
        transfer::broadcast_deleted_files(*service, file_id);
        return {};
      },
      arg::Text{"fileId"}, arg::OptionalText{"uploaderDeviceId"}, arg::Service<TransferCache>{"cache"},
      arg::Service<TransportService>{"transport"}));

  c.add(sync_command(
      "clear_older_transfers",
      [](uint32_t days, std::shared_ptr<TransferCache> cache, std::shared_ptr<TransportService> service) -> base::Result<uint64_t> {
        auto own_removed = own_file_ids(*cache);
        auto removed = transfer::clear_older_cache_entries(*cache, cutoff_millis(cache->clock->unix_millis(), days));
        if (!removed) return base::fail(removed.error());
        for (const auto& id : own_file_ids(*cache)) own_removed.erase(id);
        for (const auto& id : *removed)
          if (own_removed.erase(id) > 0) transfer::broadcast_deleted_files(*service, id);
        return static_cast<uint64_t>(removed->size());
      },
      arg::U32{"days"}, arg::Service<TransferCache>{"cache"}, arg::Service<TransportService>{"transport"}));

  c.add(sync_command(
      "clear_all_cached_transfers",
      [](std::shared_ptr<TransferCache> cache, std::shared_ptr<TransportService> service) -> base::Status {
        const auto own = own_file_ids(*cache);
        if (auto cleared = transfer::clear_transfer_cache(*cache); !cleared) return cleared;
        for (const auto& id : own) transfer::broadcast_deleted_files(*service, id);
        return {};
      },
      arg::Service<TransferCache>{"cache"}, arg::Service<TransportService>{"transport"}));

  c.add(sync_command(
      "refresh_transfer_files", [](std::shared_ptr<TransportService> service) { transfer::broadcast_file_refresh_request(*service); },
      arg::Service<TransportService>{"transport"}));

  c.add(async_command(
      "save_transfer_file",
      [](std::string file_id, std::string uploader, std::optional<std::string> target_dir, bool ask_location,
         std::shared_ptr<TransferCache> cache, std::shared_ptr<TransportService> service, std::shared_ptr<TransferEndpointState> endpoint,
         app::AppHandle* app) -> base::Task<base::Result<std::string>> {
        transfer::SaveRequest request{std::move(file_id), std::move(uploader), std::move(target_dir), ask_location,
                                      app::language_is_english()};
        co_return co_await transfer::save_transfer_file_body(std::move(endpoint), std::move(cache), std::move(service), app,
                                                             std::move(request));
      },
      arg::Text{"fileId"}, arg::Text{"uploaderDeviceId"}, arg::OptionalText{"targetDir"}, arg::Bool{"askLocation"},
      arg::Service<TransferCache>{"cache"},
      arg::Service<TransportService>{"transport"}, arg::Service<TransferEndpointState>{"transferEndpoint"}, arg::AppHandle{}));

  c.add(async_command(
      "cancel_transfer_download",
      [](std::shared_ptr<TransferEndpointState> endpoint, std::string file_id, std::string uploader) -> base::Task<bool> {
        co_return transfer::cancel_transfer_download(*endpoint, uploader, file_id);
      },
      arg::Service<TransferEndpointState>{"transferEndpoint"}, arg::Text{"fileId"}, arg::Text{"uploaderDeviceId"}));
}

}  // namespace danvelo::commands
