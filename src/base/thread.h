#pragma once
// Named threads: the OS name (at most 15 bytes) and our own full name, which the log prints.
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace danvelo::base {

// "main" on the process's main thread, the name given by set_current_thread_name or
// spawn_named otherwise, "unnamed" for any other thread.
std::string current_thread_name();

// Names the calling thread (our own name in full, the OS name cut to 15 bytes on a character boundary).
void set_current_thread_name(std::string_view name);

// Starts a thread that names itself first.
std::thread spawn_named(std::string name, std::function<void()> body);

bool is_main_thread();

}  // namespace danvelo::base
