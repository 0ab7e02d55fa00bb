#pragma once
// The file request of a transfer connection, one per bidirectional stream: the client sends
// "GET " + file id + line feed and finishes; the server answers with status 1, the size (u64,
// big-endian) and the bytes, or with status 0, a u32 length and an error text, and finishes.
// This file holds the server's side and the format helpers the client shares.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/result.h"
#include "net/quic/quic.h"
#include "transfer/transfer_cache.h"

namespace danvelo::transfer {

inline constexpr std::string_view kTransferStreamLogTarget = "transfer.stream";
inline constexpr std::string_view kRequestPrefix = "GET ";
inline constexpr size_t kMaxRequestLine = 256;
inline constexpr size_t kServeChunkBytes = 256 * 1024;
inline constexpr uint8_t kStatusOk = 1;
inline constexpr uint8_t kStatusError = 0;

// What a request handler may consult. `cache` is empty until the process-wide cell is set;
// `peer_allowed` is asked before every request (unset: allowed).
struct ServeContext {
  std::shared_ptr<TransferCache> cache;
  std::function<bool()> peer_allowed;
};

// "GET {id}\n".
std::string request_line(std::string_view file_id);

// Reads the request a byte at a time up to the line feed or 256 bytes, whichever comes first;
// nothing after that is read. "ERR_TRANSFER_READ_HEADER: {}" when a read fails.
base::Task<base::Result<std::string>> read_request_line(net::quic::RecvStream& recv);

// Status 0, the length and the text, then the end of the stream. The error is the write's text.
base::Task<base::Status> write_transfer_error_reply(net::quic::SendStream& send, std::string_view text);

// Serves one request; the error is the failure's text (sent as an error reply or not).
base::Task<base::Status> serve_transfer_request(net::quic::BiStream& stream, const ServeContext& context);

// serve_transfer_request with its failure logged as "处理传输流失败: {}".
base::Task<void> transfer_request_handler(net::quic::BiStream stream, ServeContext context);

}  // namespace danvelo::transfer
