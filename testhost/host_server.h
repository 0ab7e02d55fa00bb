#pragma once
// The HTTP bridge of the test host, on 127.0.0.1 only:
//   POST /invoke/<name>       "Authorization: Bearer <token>", JSON arguments (raw bytes with
//                             Content-Type application/octet-stream) -> {"result": …} or {"error": "text"}
//   GET  /events?token=…      the front end's events as server-sent events
//   POST /test/shell-event/<name>   (token) raises a shell event with the JSON body as payload
//   POST /test/dialog-answer/<kind> (token) scripts the next answer of a file dialog kind
//                             (open_files, pick_folder, save_file): a list of paths, one path,
//                             or null for a cancel
//   GET  /test/dialog-requests      (token) the dialogs shown so far: kind, title, suggestedName
//   GET  /…                   the embedded front-end bundle
// Every request whose Host is not exactly "127.0.0.1:<port>" is refused.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "commands/answer.h"
#include "commands/embedded_assets.h"
#include "commands/event_queue.h"
#include "event_hub.h"

namespace danvelo::testhost {

// 24 random bytes as 48 lower-case hex digits.
std::string new_token();

// Equal in time independent of where the texts differ.
bool token_matches(std::string_view expected, std::string_view given);

class HostServer {
 public:
  // Hands a call to the front-end thread; `reply` is called exactly once, on any thread.
  using Invoker = std::function<void(commands::Call, commands::Reply)>;

  HostServer(std::string token, Invoker invoker, EventHub& hub, base::EventEmitter& shell_events,
             std::span<const commands::EmbeddedAsset> assets);
  ~HostServer();

  // Binds 127.0.0.1:<port> (0 picks a free port) and returns the port.
  base::Result<uint16_t> bind(uint16_t port);
  // Serves until stop(); call after bind.
  void run();
  void stop();

  std::string url() const;
  const std::string& token() const { return token_; }

 private:
  void handle_invoke(const httplib::Request& req, httplib::Response& res);
  void handle_events(const httplib::Request& req, httplib::Response& res);
  void handle_shell_event(const httplib::Request& req, httplib::Response& res);
  void handle_dialog_answer(const httplib::Request& req, httplib::Response& res);
  void handle_dialog_requests(const httplib::Request& req, httplib::Response& res);
  void handle_asset(const httplib::Request& req, httplib::Response& res);
  bool authorised(const httplib::Request& req) const;

  std::string token_;
  Invoker invoker_;
  EventHub& hub_;
  base::EventEmitter& shell_events_;
  std::map<std::string, std::string, std::less<>> assets_;  // name -> bytes
  httplib::Server server_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace danvelo::testhost
