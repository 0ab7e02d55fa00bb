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

// Starts a thread that names itself first. An exception that escapes `body` ends that thread's
// work only: it goes to the thread failure handler instead of ending the process.
std::thread spawn_named(std::string name, std::function<void()> body);

// Told the thread's name and the exception's description. The default writes one line to
// standard error; the log facility installs one that logs.
using ThreadFailureHandler = void (*)(std::string_view thread_name, std::string_view what);
void set_thread_failure_handler(ThreadFailureHandler handler);

bool is_main_thread();

// The nice value of background bulk work (disk writes, hashing, image work). A thread woken on its
// CPU still preempts it (it has a third of a normal thread's weight), while beside threads that
// never sleep it keeps about a quarter of a CPU: at nice 19 (under 2 %) a download's disk writes
// held it to 70-80 MB/s on a machine whose CPUs were all busy.
inline constexpr int kBackgroundThreadNice = 5;

// Gives the calling thread alone the background share (kBackgroundThreadNice), once per thread.
// Linux keeps a nice value per thread; a refusal leaves the thread as it was.
void lower_current_thread_priority();

}  // namespace danvelo::base
