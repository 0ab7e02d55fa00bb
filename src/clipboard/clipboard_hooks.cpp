#include "clipboard/clipboard_hooks.h"

#include "clipboard/apply.h"
#include "clipboard/clipboard_pool.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/image_stream.h"
#include "clipboard/watcher.h"
#include "platform/clipboard.h"

namespace danvelo::clipboard {

void install_transport_clipboard_hooks(transport::TransportHooks& hooks) {
  hooks.clipboard_watcher = [](transport::TransportServiceHandle service) { spawn_clipboard_watcher(std::move(service)); };
  hooks.reset_clipboard_echo_state = [](const std::string& device_id) {
    reset_clipboard_echo_state(echo_state(), device_id);
    wake_clipboard_watchers();  // the new peer is offered the clipboard now
  };
  hooks.dispatcher_hooks = [](control::DispatcherHooks& dispatcher, const std::string& device_id) {
    install_dispatcher_clipboard_hooks(dispatcher, device_id);
  };
  hooks.clipboard_image_acceptor = [](std::shared_ptr<net::quic::Connection> connection, const std::string& device_id) {
    return clipboard_image_acceptor(std::move(connection), peer_image_context(device_id));
  };
}

void install_dispatcher_clipboard_hooks(control::DispatcherHooks& hooks, const std::string& device_id) {
  hooks.clipboard_sync_enabled = [] { return clipboard_sync_enabled(); };
  // Handed on at once: the clipboard is looked at and written on the queue's thread.
  hooks.apply_remote_text = [device_id](const std::string& text) { peer_text_queue().post(device_id, text); };
}

LatestTextQueue& peer_text_queue() {
  // Lives to the end of the process, like the clipboard's pools.
  static LatestTextQueue* queue = new LatestTextQueue([](const std::string& device_id, const std::string& text) {
    // Logged by the callee; nobody has a use for the result.
    if (clipboard_sync_enabled()) (void)apply_remote_text(*platform::clipboard(), text, echo_state(), device_id);
  });
  return *queue;
}

void spawn_clipboard_image_acceptor(const base::Executor& ex, std::shared_ptr<net::quic::Connection> connection,
                                    const std::string& device_id) {
  asio::co_spawn(ex, clipboard_image_acceptor(std::move(connection), peer_image_context(device_id)), asio::detached);
}

}  // namespace danvelo::clipboard
