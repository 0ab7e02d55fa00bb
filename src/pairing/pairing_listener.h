#pragma once
// The pairing listener: builds the pairing service at start-up, binds the pairing port and
// accepts pairing requests from the local network on "danvelo-pairing-listener", one
// responder thread per accepted connection. A port another socket holds is tried again until
// it is free. The thread sleeps in poll until a connection or the stop arrives.
#include <filesystem>

#include "pairing/pairing_service.h"
#include "platform/tcp.h"

namespace danvelo::pairing {

// Back-off after an accept error that may pass (out of descriptors, a network error carried by
// the pending connection): doubles from the first to the last value.
inline constexpr std::chrono::milliseconds kAcceptRetryFirst{50};
inline constexpr std::chrono::milliseconds kAcceptRetryMax{2000};
// Between two binds of a port another socket holds.
inline constexpr std::chrono::milliseconds kPairingBindRetryInterval{5000};

// Never fails: problems are logged and shown as the listener's error. Returns the service
// itself (the threads' references are separate); see make_application_handle for the one the
// application keeps.
PairingServiceHandle start_pairing_listener(const std::filesystem::path& app_data_dir,
                                            std::shared_ptr<identity::IdentityStore> identity, runtime::AppHandle* app,
                                            PairingServiceOptions options = {});

// Ends when `listener_stop` is set or an accept fails with an error that cannot pass; errors
// that may pass are retried with a back-off.
void run_pairing_accept_loop(PairingServiceHandle service, platform::TcpListener listener);

}  // namespace danvelo::pairing
