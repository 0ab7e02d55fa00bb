#pragma once
// HTTPS requests for the shell's network facilities, on libsoup (the HTTP stack WebKitGTK
// already loads) with GnuTLS through glib-networking. Calls are synchronous and meant for
// worker threads; each makes its own session. Only https:// addresses are accepted, and a
// redirect may not leave HTTPS.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace danvelo::shellnet {

struct HttpOptions {
  // Whole-request limit (connect, send, receive).
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  // Largest body accepted.
  size_t max_body = 1u << 20;
  // PEM file of trusted roots in place of the system's (tests use their own CA).
  std::string ca_file;
};

struct HttpResponse {
  unsigned status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
};

enum class HttpFailure { Timeout, Network, TooLarge, Refused };

struct HttpError {
  HttpFailure kind;
  std::string message;
};

template <typename T>
using HttpResult = std::expected<T, HttpError>;

// Called once the response head has arrived (with its Content-Length when announced) and for
// every chunk of the body.
struct BodyObserver {
  std::function<void(std::optional<uint64_t> content_length)> started;
  std::function<void(size_t chunk)> chunk;
};

HttpResult<HttpResponse> http_get(std::string_view url, const HttpOptions& options, const BodyObserver& observer = {});
HttpResult<HttpResponse> http_post(std::string_view url, std::string_view content_type, std::string_view body, const HttpOptions& options);

}  // namespace danvelo::shellnet
