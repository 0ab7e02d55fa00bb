#pragma once
// The control channel's per-session objects, as the transport holds them: by shared handle only.
// The control library defines them.
namespace danvelo::control {
class ControlSession;
struct PointerRoute;
struct ReleaseCredential;
struct DispatcherHooks;
}  // namespace danvelo::control
