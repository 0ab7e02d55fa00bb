#include "base/thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <optional>

namespace danvelo::base {
namespace {
thread_local std::optional<std::string> t_name;

void write_to_stderr(std::string_view thread_name, std::string_view what) {
  std::fprintf(stderr, "thread %.*s ended by an exception: %.*s\n", static_cast<int>(thread_name.size()), thread_name.data(),
               static_cast<int>(what.size()), what.data());
}

std::atomic<ThreadFailureHandler> g_failure_handler{write_to_stderr};

std::string os_name_prefix(std::string_view name) {
  if (name.size() <= 15) return std::string(name);
  size_t cut = 15;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}
}  // namespace

bool is_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

std::string current_thread_name() {
  if (t_name) return *t_name;
  if (is_main_thread()) return "main";
  return "unnamed";
}

void set_current_thread_name(std::string_view name) {
  t_name = std::string(name);
  pthread_setname_np(pthread_self(), os_name_prefix(name).c_str());
}

std::thread spawn_named(std::string name, std::function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() {
    set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      g_failure_handler.load()(name, e.what());
    } catch (...) {
      g_failure_handler.load()(name, "unknown exception");
    }
  });
}

void lower_current_thread_priority() {
  thread_local bool lowered = false;
  if (lowered) return;
  lowered = true;
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBackgroundThreadNice);
}

void set_thread_failure_handler(ThreadFailureHandler handler) { g_failure_handler.store(handler ? handler : write_to_stderr); }

}  // namespace danvelo::base
