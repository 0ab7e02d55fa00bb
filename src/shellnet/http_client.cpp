#include "shellnet/http_client.h"

#include <libsoup/soup.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace danvelo::shellnet {
namespace {

// Cancels the request once the time limit has passed.
class Deadline {
 public:
  Deadline(GCancellable* cancellable, std::chrono::milliseconds limit) : cancellable_(G_CANCELLABLE(g_object_ref(cancellable))) {
    thread_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
        fired_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
    g_object_unref(cancellable_);
  }
  bool fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

struct Session {
  GMainContext* context = g_main_context_new();
  SoupSession* session = nullptr;
  Session() { g_main_context_push_thread_default(context); }
  ~Session() {
    if (session) g_object_unref(session);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
};

HttpResult<SoupSession*> open_session(Session& s, const HttpOptions& options) {
  s.session = soup_session_new();
  soup_session_set_user_agent(s.session, "Danvelo");
  if (!options.ca_file.empty()) {
    GError* error = nullptr;
    GTlsDatabase* db = g_tls_file_database_new(options.ca_file.c_str(), &error);
    if (!db) {
      std::string m = fmt::format("cannot read the trusted roots: {}", error ? error->message : "unknown");
      if (error) g_error_free(error);
      return std::unexpected(HttpError{HttpFailure::Refused, m});
    }
    soup_session_set_tls_database(s.session, db);
    g_object_unref(db);
  }
  return s.session;
}

HttpResult<HttpResponse> run(std::string_view method, std::string_view url, std::optional<std::pair<std::string_view, std::string_view>> body,
                             const HttpOptions& options, const BodyObserver& observer) {
  if (!url.starts_with("https://")) return std::unexpected(HttpError{HttpFailure::Refused, "only HTTPS addresses are used"});
  Session s;
  auto session = open_session(s, options);
  if (!session) return std::unexpected(session.error());
  std::string url_text(url), method_text(method);
  SoupMessage* msg = soup_message_new(method_text.c_str(), url_text.c_str());
  if (!msg) return std::unexpected(HttpError{HttpFailure::Refused, fmt::format("invalid address {}", url_text)});
  if (body) {
    std::string type(body->first);
    GBytes* bytes = g_bytes_new(body->second.data(), body->second.size());
    soup_message_set_request_body_from_bytes(msg, type.c_str(), bytes);
    g_bytes_unref(bytes);
    soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);
  }
  GCancellable* cancellable = g_cancellable_new();
  HttpResult<HttpResponse> result = std::unexpected(HttpError{HttpFailure::Network, "no response"});
  {
    Deadline deadline(cancellable, options.timeout);
    auto failed = [&](GError* error) {
      HttpError e{deadline.fired() ? HttpFailure::Timeout : HttpFailure::Network, error ? error->message : "request failed"};
      if (deadline.fired()) e.message = "the request timed out";
      if (error) g_error_free(error);
      return std::unexpected(e);
    };
    GError* error = nullptr;
    GInputStream* stream = soup_session_send(s.session, msg, cancellable, &error);
    if (!stream) {
      result = failed(error);
    } else {
      HttpResponse r;
      r.status = soup_message_get_status(msg);
      const char* reason = soup_message_get_reason_phrase(msg);
      r.reason = reason ? reason : "";
      SoupMessageHeaders* headers = soup_message_get_response_headers(msg);
      const char* type = soup_message_headers_get_one(headers, "Content-Type");
      r.content_type = type ? type : "";
      GUri* final_uri = soup_message_get_uri(msg);
      bool secure = final_uri && g_strcmp0(g_uri_get_scheme(final_uri), "https") == 0;
      std::optional<uint64_t> length;
      if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH)
        length = static_cast<uint64_t>(soup_message_headers_get_content_length(headers));
      if (!secure) {
        result = std::unexpected(HttpError{HttpFailure::Refused, "the server redirected away from HTTPS"});
      } else if (length && *length > options.max_body) {
        result = std::unexpected(HttpError{HttpFailure::TooLarge, fmt::format("the response is larger than {} bytes", options.max_body)});
      } else {
        if (observer.started && r.status >= 200 && r.status <= 299) observer.started(length);
        char buffer[64 * 1024];
        bool ok = true;
        while (true) {
          gssize n = g_input_stream_read(stream, buffer, sizeof buffer, cancellable, &error);
          if (n < 0) {
            result = failed(error);
            error = nullptr;
            ok = false;
            break;
          }
          if (n == 0) break;
          if (r.body.size() + static_cast<size_t>(n) > options.max_body) {
            result = std::unexpected(HttpError{HttpFailure::TooLarge, fmt::format("the response is larger than {} bytes", options.max_body)});
            ok = false;
            break;
          }
          r.body.append(buffer, static_cast<size_t>(n));
          if (observer.chunk && r.status >= 200 && r.status <= 299) observer.chunk(static_cast<size_t>(n));
        }
        if (ok && length && r.body.size() != *length) {
          result = std::unexpected(HttpError{HttpFailure::Network, fmt::format("the response ended after {} of {} bytes", r.body.size(), *length)});
          ok = false;
        }
        if (ok) result = std::move(r);
      }
      g_input_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
  }
  g_object_unref(cancellable);
  g_object_unref(msg);
  return result;
}

}  // namespace

HttpResult<HttpResponse> http_get(std::string_view url, const HttpOptions& options, const BodyObserver& observer) {
  return run("GET", url, std::nullopt, options, observer);
}

HttpResult<HttpResponse> http_post(std::string_view url, std::string_view content_type, std::string_view body, const HttpOptions& options) {
  return run("POST", url, std::make_pair(content_type, body), options, {});
}

}  // namespace danvelo::shellnet
