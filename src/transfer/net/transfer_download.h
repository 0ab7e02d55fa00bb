#pragma once
// Saving a shared file, named by its uploader's device id and its file id: a copy out of this
// computer's cache for its own uploads, otherwise a download from the offering device's
// transfer endpoint (and only from that device). A reply whose size is not the offer's, or that
// the target folder has no room for, is refused before any file is made; the bytes go to a
// partial file (never more than the offer's size) that becomes the target once every byte has
// arrived and its fast hash matches the offer, and is removed on every failure. Downloads
// report "transfer-progress" {fileId, uploaderDeviceId, received, total}, stop on cancel, and
// end as soon as the uploading device has no authenticated peer session left.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/async_channel.h"
#include "base/clock.h"
#include "base/result.h"
#include "net/quic/quic.h"
#include "runtime/app_handle.h"
#include "transfer/net/transfer_endpoint.h"
#include "transfer/partial_downloads.h"
#include "transfer/transfer_record.h"

namespace danvelo::transfer {

inline constexpr std::string_view kProgressEvent = "transfer-progress";
inline constexpr size_t kDownloadWriteBuffer = 2 * 1024 * 1024;
// The most one write system call puts into the file.
inline constexpr size_t kDownloadWriteSlice = 128 * 1024;
inline constexpr size_t kDownloadWritesInFlight = 4;
inline constexpr size_t kMaxErrorReplyBytes = 4096;
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// What a download's stop signal carries (a sender dropped without a value counts as a cancel).
inline constexpr bool kStopCancelled = true;
inline constexpr bool kStopPeerGone = false;  // the uploader's last session ended
// How many partial-file names a download tries before it gives up.
inline constexpr int kMaxPartialNames = 100;

// The target with its extension replaced by "part_" and the first 8 characters of the id
// (README -> README.part_0123abcd); a later choice `n` adds "_n" (README.part_0123abcd_1).
std::filesystem::path partial_file_path(const std::filesystem::path& target, std::string_view file_id, int n = 0);

struct DownloadTarget {
  std::filesystem::path path;
  bool chosen_by_user = false;  // from the save dialog: an existing file there is replaced
  // Where the partial file is recorded while it exists, so that a crash leaves none for good.
  std::shared_ptr<PartialDownloads> partials;
};

// The client side of one request on `connection`. The result is the path written (another
// free "(n)" name when the target appeared meanwhile, unless the user chose it).
base::Task<base::Result<std::string>> download_stream(net::quic::Connection& connection, const TransferFileInfo& offer,
                                                      DownloadTarget target, base::OneShotReceiver<bool> cancel,
                                                      runtime::AppHandle* app, const base::Clock& clock);

// The connection to the device's transfer endpoint at `ip`: the stored one when still open and
// made to that address, else a new one whose server proved to be that device. Connects to one
// device wait for each other, never for another device's.
base::Task<base::Result<std::shared_ptr<net::quic::Connection>>> acquire_peer_connection(TransferEndpointHandle state,
                                                                                         std::string device_id, std::string ip);

struct SaveRequest {
  std::string file_id;
  std::string uploader_device_id;  // empty or this device's id: an own upload
  std::optional<std::string> target_dir;
  bool ask_location = false;
  bool english = true;  // the save dialog's language
};

base::Task<base::Result<std::string>> save_transfer_file_body(TransferEndpointHandle state, std::shared_ptr<TransferCache> cache,
                                                              transport::TransportServiceHandle transport, runtime::AppHandle* app,
                                                              SaveRequest request);

// True when a running download of the uploader's file was told to stop.
bool cancel_transfer_download(TransferEndpointState& state, const std::string& uploader_device_id, const std::string& file_id);

// When the device has no authenticated peer session left (a registration under way settles
// first), its running downloads end with "ERR_TRANSFER_PEER_DISCONNECTED". Blocks briefly on the
// transport's registration lock: call it on its own task, never from inside a transport hook.
void end_downloads_without_session(TransferEndpointState& state, const std::string& device_id);

}  // namespace danvelo::transfer
