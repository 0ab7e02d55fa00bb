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
//   GET  /test/transport-status     (token) the transport status, as the status event carries it
//   POST /test/pointer-handoff      (token) takes the input lease of a live session:
//                             {"sessionId", "epoch", "entryEdge" (default 1), "position" (default 0.5)}
//   POST /test/clipboard-watcher    (token) {"held": bool}: while held, the clipboard watcher's
//                             ticks pass without looking at the clipboard
//   (the two transport routes answer 409 when the host runs no transport, see --network)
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

// The test routes that reach the core's services; unset: answered with 409.
struct TestRoutes {
  std::function<base::json::Value()> transport_status;  // null: the service did not start
  std::function<void(const base::json::Value& body, commands::Reply)> pointer_handoff;
};

class HostServer {
 public:
  // Hands a call to the front-end thread; `reply` is called exactly once, on any thread.
  using Invoker = std::function<void(commands::Call, commands::Reply)>;

  HostServer(std::string token, Invoker invoker, EventHub& hub, base::EventEmitter& shell_events,
             std::span<const commands::EmbeddedAsset> assets);
  ~HostServer();

  // Before bind.
  void set_test_routes(TestRoutes routes) { routes_ = std::move(routes); }
  // Binds 127.0.0.1:<port> (0 picks a free port) and returns the port.
  base::Result<uint16_t> bind(uint16_t port);
  // Serves until stop(); call after bind. Returns at once when stop() came first.
  void run();
  // From any thread. A stop that races with run()'s start may come before the listener runs
  // and do nothing: whoever joins run()'s thread repeats it until finished().
  void stop();
  bool finished() const { return finished_; }

  std::string url() const;
  const std::string& token() const { return token_; }

 private:
  void handle_invoke(const httplib::Request& req, httplib::Response& res);
  void handle_events(const httplib::Request& req, httplib::Response& res);
  void handle_shell_event(const httplib::Request& req, httplib::Response& res);
  void handle_dialog_answer(const httplib::Request& req, httplib::Response& res);
  void handle_dialog_requests(const httplib::Request& req, httplib::Response& res);
  void handle_transport_status(const httplib::Request& req, httplib::Response& res);
  void handle_pointer_handoff(const httplib::Request& req, httplib::Response& res);
  void handle_clipboard_watcher(const httplib::Request& req, httplib::Response& res);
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
  std::atomic<bool> finished_{false};
  TestRoutes routes_;
};

}  // namespace danvelo::testhost
