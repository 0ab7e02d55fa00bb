#pragma once
// The operating system this build runs on, as the program names it in its runtime status, its
// log lines and its network announcement. The runtime summary of the control hello is another
// matter: it names the Windows device whose input semantics the platform layer speaks, since
// a peer picks its key translation and pointer scaling by it (see control_hello.cpp).
namespace danvelo::platform {

inline constexpr const char* kPlatformName = "linux";

}  // namespace danvelo::platform
