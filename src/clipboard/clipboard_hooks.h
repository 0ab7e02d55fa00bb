#pragma once
// Wiring of the clipboard into the transport service and each session's control dispatcher.
#include <memory>
#include <string>

#include "base/async.h"
#include "clipboard/clipboard_pool.h"
#include "control/control_dispatcher.h"
#include "net/quic/quic.h"
#include "transport/transport_service.h"

namespace danvelo::clipboard {

// The watcher, the echo-state reset, each session's dispatcher hooks and image acceptor, on the
// installed clipboard.
void install_transport_clipboard_hooks(transport::TransportHooks& hooks);
// The switch and the application of text from the peer `device_id`, on the installed clipboard:
// the dispatcher hands each text to peer_text_queue() and goes on.
void install_dispatcher_clipboard_hooks(control::DispatcherHooks& hooks, const std::string& device_id);
// Where peers' texts wait to be applied, newest per device, on a thread of its own.
LatestTextQueue& peer_text_queue();
// The image acceptor of a session with `device_id`, started among its receivers.
void spawn_clipboard_image_acceptor(const base::Executor& ex, std::shared_ptr<net::quic::Connection> connection,
                                    const std::string& device_id);

}  // namespace danvelo::clipboard
