#include "host_server.h"

#include <sodium.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "clipboard/watcher.h"
#include "diagnostics/log.h"
#include "platform/sim/sim_file_dialogs.h"

namespace danvelo::testhost {
namespace json = base::json;
namespace {

constexpr size_t kMaxBody = 16u << 20;

void send_json(httplib::Response& res, int status, const json::Value& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(json::dump_compact(body), "application/json");
}

void send_error(httplib::Response& res, int status, std::string text) { send_json(res, status, json::Value{{"error", std::move(text)}}); }

}  // namespace

std::string new_token() {
  unsigned char bytes[24];
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

bool token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  return sodium_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

HostServer::HostServer(std::string token, Invoker invoker, EventHub& hub, base::EventEmitter& shell_events,
                       std::span<const commands::EmbeddedAsset> assets)
    : token_(std::move(token)), invoker_(std::move(invoker)), hub_(hub), shell_events_(shell_events) {
  for (const auto& asset : assets) {
    auto bytes = commands::decompress_asset(asset);
    if (bytes) {
      assets_.emplace(asset.name, std::move(*bytes));
    } else {
      diagnostics::log_line("app", fmt::format("event=testhost_asset_error error={}", bytes.error()));
    }
  }
  server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
  server_.set_payload_max_length(kMaxBody);
  server_.set_keep_alive_timeout(5);
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") != fmt::format("127.0.0.1:{}", port_)) {
      send_error(res, 403, "forbidden host");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server_.Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) { handle_invoke(req, res); });
  server_.Get("/events", [this](const httplib::Request& req, httplib::Response& res) { handle_events(req, res); });
  server_.Post(R"(/test/shell-event/(.+))", [this](const httplib::Request& req, httplib::Response& res) { handle_shell_event(req, res); });
  server_.Post(R"(/test/dialog-answer/(.+))", [this](const httplib::Request& req, httplib::Response& res) { handle_dialog_answer(req, res); });
  server_.Get("/test/dialog-requests", [this](const httplib::Request& req, httplib::Response& res) { handle_dialog_requests(req, res); });
  server_.Get("/test/transport-status", [this](const httplib::Request& req, httplib::Response& res) { handle_transport_status(req, res); });
  server_.Post("/test/pointer-handoff", [this](const httplib::Request& req, httplib::Response& res) { handle_pointer_handoff(req, res); });
  server_.Post("/test/clipboard-watcher", [this](const httplib::Request& req, httplib::Response& res) { handle_clipboard_watcher(req, res); });
  server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { handle_asset(req, res); });
}

HostServer::~HostServer() { stop(); }

base::Result<uint16_t> HostServer::bind(uint16_t port) {
  int bound = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return base::fail(fmt::format("cannot bind 127.0.0.1:{}", port));
  port_ = static_cast<uint16_t>(bound);
  return port_;
}

void HostServer::run() {
  if (!stopping_) server_.listen_after_bind();
  finished_ = true;
}

void HostServer::stop() {
  stopping_ = true;
  hub_.close_all();
  server_.stop();
}

std::string HostServer::url() const { return fmt::format("http://127.0.0.1:{}", port_); }

bool HostServer::authorised(const httplib::Request& req) const {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!std::string_view(header).starts_with(kBearer)) return false;
  return token_matches(token_, std::string_view(header).substr(kBearer.size()));
}

void HostServer::handle_invoke(const httplib::Request& req, httplib::Response& res) {
  if (!authorised(req)) return send_error(res, 401, "unauthorized");
  commands::Call call;
  call.name = req.matches[1];
  if (req.get_header_value("Content-Type") == "application/octet-stream") {
    call.payload = commands::Bytes(req.body.begin(), req.body.end());
  } else if (req.body.empty()) {
    call.payload = json::Value::object();
  } else {
    auto args = json::parse_strict(req.body);
    if (!args) return send_error(res, 400, "invalid JSON arguments: " + args.error());
    call.payload = std::move(*args);
  }
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = promise->get_future();
  invoker_(std::move(call), [promise, answered](commands::Answer a) {
    if (!answered->exchange(true)) promise->set_value(std::move(a));
  });
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stopping_) return send_error(res, 503, "test host is stopping");
  }
  commands::Answer answer = future.get();
  if (answer.ok) return send_json(res, 200, json::Value{{"result", std::move(answer.value)}});
  send_json(res, 200, json::Value{{"error", std::move(answer.value)}});
}

void HostServer::handle_events(const httplib::Request& req, httplib::Response& res) {
  if (!token_matches(token_, req.get_param_value("token"))) return send_error(res, 401, "unauthorized");
  auto stream = hub_.subscribe();
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream, first = true](size_t, httplib::DataSink& sink) mutable {
        if (first) {
          first = false;
          static constexpr std::string_view kHello = ": connected\n\n";
          return sink.write(kHello.data(), kHello.size());
        }
        auto events = stream->next(std::chrono::seconds(10));
        if (!events) {
          sink.done();
          return true;
        }
        std::string text;
        for (const auto& e : *events) text += sse_frame(e);
        if (text.empty()) text = ": keep-alive\n\n";
        return sink.write(text.data(), text.size());
      },
      [this, stream](bool) { hub_.unsubscribe(stream); });
}

void HostServer::handle_shell_event(const httplib::Request& req, httplib::Response& res) {
  if (!authorised(req)) return send_error(res, 401, "unauthorized");
  json::Value payload = nullptr;
  if (!req.body.empty()) {
    auto parsed = json::parse_strict(req.body);
    if (!parsed) return send_error(res, 400, "invalid JSON payload: " + parsed.error());
    payload = std::move(*parsed);
  }
  std::string name = req.matches[1];
  if (!shell_events_.emit(name, payload)) return send_json(res, 200, json::Value{{"error", "event not queued: " + name}});
  send_json(res, 200, json::Value{{"result", nullptr}});
}

namespace {
std::shared_ptr<platform::sim::SimFileDialogs> scripted_dialogs() {
  return std::dynamic_pointer_cast<platform::sim::SimFileDialogs>(platform::file_dialogs());
}
}  // namespace

void HostServer::handle_dialog_answer(const httplib::Request& req, httplib::Response& res) {
  if (!authorised(req)) return send_error(res, 401, "unauthorized");
  auto dialogs = scripted_dialogs();
  if (!dialogs) return send_error(res, 409, "file dialogs are not scripted on this platform");
  auto kind = platform::sim::dialog_kind_from_name(std::string(req.matches[1]));
  if (!kind) return send_error(res, 404, "unknown dialog kind " + std::string(req.matches[1]));
  auto body = json::parse_strict(req.body.empty() ? std::string_view("null") : std::string_view(req.body));
  if (!body) return send_error(res, 400, "invalid JSON answer: " + body.error());
  std::optional<std::vector<std::string>> answer;
  if (body->is_string()) {
    answer = std::vector<std::string>{body->get<std::string>()};
  } else if (body->is_array()) {
    answer.emplace();
    for (const auto& item : *body) {
      if (!item.is_string()) return send_error(res, 400, "answer paths must be strings");
      answer->push_back(item.get<std::string>());
    }
  } else if (!body->is_null()) {
    return send_error(res, 400, "answer must be a list of paths, a path or null");
  }
  dialogs->script(*kind, std::move(answer));
  send_json(res, 200, json::Value{{"result", nullptr}});
}

void HostServer::handle_dialog_requests(const httplib::Request& req, httplib::Response& res) {
  if (!authorised(req)) return send_error(res, 401, "unauthorized");
  auto dialogs = scripted_dialogs();
  if (!dialogs) return send_error(res, 409, "file dialogs are not scripted on this platform");
  json::Value list = json::Value::array();
  for (const auto& r : dialogs->requests()) {
    json::Value item = json::Value::object();
    item["kind"] = std::string(platform::sim::dialog_kind_name(r.kind));
    item["title"] = r.title;
    item["suggestedName"] = r.suggested_name;
    list.push_back(std::move(item));
  }
  send_json(res, 200, json::Value{{"result", std::move(list)}});
}

void HostServer::handle_transport_status(const httplib::Request& req, httplib::Response& res) {
  if (!authorised(req)) return send_error(res, 401, "unauthorized");
  if (!routes_.transport_status) return send_error(res, 409, "this host runs no transport");
  json::Value status = routes_.transport_status();
  if (status.is_null()) return send_json(res, 200, json::Value{{"error", "the transport service did not start"}});
  send_json(res, 200, json::Value{{"result", std::move(status)}});
}

void HostServer::handle_pointer_handoff(const httplib::Request& req, httplib::Response& res) {
  if (!authorised(req)) return send_error(res, 401, "unauthorized");
  if (!routes_.pointer_handoff) return send_error(res, 409, "this host runs no transport");
  auto body = json::parse_strict(req.body);
  if (!body || !body->is_object()) return send_error(res, 400, "expected a JSON object");
  auto promise = std::make_shared<std::promise<commands::Answer>>();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = promise->get_future();
  routes_.pointer_handoff(*body, [promise, answered](commands::Answer a) {
    if (!answered->exchange(true)) promise->set_value(std::move(a));
  });
  while (future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stopping_) return send_error(res, 503, "test host is stopping");
  }
  commands::Answer answer = future.get();
  send_json(res, 200, json::Value{{answer.ok ? "result" : "error", std::move(answer.value)}});
}

void HostServer::handle_clipboard_watcher(const httplib::Request& req, httplib::Response& res) {
  if (!authorised(req)) return send_error(res, 401, "unauthorized");
  auto body = json::parse_strict(req.body);
  if (!body || !body->is_object() || !body->contains("held") || !(*body)["held"].is_boolean())
    return send_error(res, 400, "expected {\"held\": true or false}");
  clipboard::set_clipboard_watcher_held_for_test((*body)["held"].get<bool>());
  send_json(res, 200, json::Value{{"result", nullptr}});
}

void HostServer::handle_asset(const httplib::Request& req, httplib::Response& res) {
  std::string path = req.path == "/" ? "/index.html" : req.path;
  auto it = assets_.find(path);
  if (it == assets_.end()) {
    res.status = 404;
    res.set_content("not found", "text/plain; charset=utf-8");
    return;
  }
  res.set_header("Content-Security-Policy", commands::kPageContentSecurityPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-cache");
  res.set_content(it->second, std::string(commands::asset_content_type(path)));
}

}  // namespace danvelo::testhost
