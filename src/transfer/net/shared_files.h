#pragma once
// Shared-file announcements over each peer session's control channel: own uploads offered to
// every peer (without local paths), deletions and list requests fanned out, and the offers and
// deletes peers send applied to the peer map, bound to the session's authenticated device.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/result.h"
#include "runtime/app_handle.h"
#include "transfer/transfer_cache.h"
#include "transport/transport_service.h"

namespace danvelo::transfer {

struct TransferEndpointState;

inline constexpr std::string_view kTransferLogTarget = "transfer";
inline constexpr std::string_view kPeerFileReceivedEvent = "transfer-peer-file-received";
inline constexpr std::string_view kPeerFileDeletedEvent = "transfer-peer-file-deleted";
inline constexpr std::string_view kPeerFileRefreshedEvent = "transfer-peer-file-refreshed";
// Bounds of a peer's offer: its whole text, and its file name once made safe to show.
inline constexpr size_t kMaxOfferTextBytes = 16 * 1024;
inline constexpr size_t kMaxOfferNameBytes = 255;

// The process-wide cells, each set once (a second value is dropped).
void init_transfer_globals(std::shared_ptr<TransferCache> cache, runtime::AppHandle* app);
void set_transfer_endpoint_global(const std::shared_ptr<TransferEndpointState>& endpoint);
std::shared_ptr<TransferCache> transfer_cache_global();
runtime::AppHandle* transfer_app_global();
void reset_transfer_globals_for_test();

// An own record as peers see it: compact JSON with empty cachePath and sourcePath.
base::Result<std::string> offer_text(TransferFileInfo info);
// Every own upload's offer text, in registry order.
std::vector<base::Result<std::string>> own_offer_texts(const TransferCache& cache);

// Fan-out to every live session, one task per session; never waits for the sends.
void broadcast_uploaded_files(transport::TransportService& service, std::string offer);
void broadcast_deleted_files(transport::TransportService& service, std::string file_id);
void broadcast_file_refresh_request(transport::TransportService& service);

// The two tasks each newly authenticated session gets, announce first.
base::Task<void> announce_shared_files(std::shared_ptr<TransferCache> cache, std::shared_ptr<control::ControlSession> session);
base::Task<void> refresh_shared_files(runtime::AppHandle* app, std::shared_ptr<TransferCache> cache,
                                      std::shared_ptr<control::ControlSession> session);

// The sender is the session's authenticated device. The file name loses its control and
// bidirectional characters ("unnamed_file" when nothing is left). An offer is refused when its
// text is over kMaxOfferTextBytes or does not read, its id is not 32 or its fast hash not 64
// lower-case hex digits, its name is over kMaxOfferNameBytes, the sender is unknown or this
// device itself, or the peer map or the sender's share of it is full; otherwise its uploader
// is the sender and it carries no paths.
void on_peer_file_offer(TransferCache* cache, runtime::AppHandle* app, std::string_view text, const std::string& sender_id,
                        const std::string& sender_name, std::string_view own_device_id);
// Removes only the sender's own record of the id (32 lower-case hex digits, else refused);
// the event names both, {fileId, uploaderDeviceId}.
void on_peer_file_deleted(TransferCache* cache, runtime::AppHandle* app, std::string_view file_id, const std::string& sender_id);

// The shared-file seams of the peer transport: the two new-session tasks, each session's
// dispatcher hooks, the closing of transfer connections when trust is revoked, and the end of a
// device's downloads when its last authenticated session ends.
void install_transfer_transport_hooks(transport::TransportHooks& hooks, base::Executor executor);

}  // namespace danvelo::transfer
