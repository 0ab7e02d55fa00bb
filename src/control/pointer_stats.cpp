#include "control/pointer_stats.h"

#include <fmt/format.h>

#include "base/async_channel.h"
#include "base/async_pool.h"
#include "diagnostics/log.h"

namespace danvelo::control {
namespace {

base::BlockingPool& log_pool() {
  static base::BlockingPool pool(1);
  return pool;
}

base::Task<void> reporter_task(std::shared_ptr<base::Channel<std::string>> lines, uint64_t connection, PointerLogWriter writer) {
  for (;;) {
    auto line = co_await lines->receive();
    if (!line) co_return;
    std::string message = fmt::format("connection={} platform={} {}", connection, kPointerPlatformName, *line);
    co_await log_pool().run([&writer, &message] {
      if (writer) writer(std::move(message));
      else diagnostics::log_line("transport.pointer", std::move(message));
    });
  }
}

}  // namespace

struct PointerStatsReporter::Core {
  std::shared_ptr<base::Channel<std::string>> lines;
  ~Core() { lines->close(); }
};

PointerStatsReporter PointerStatsReporter::start(const base::Executor& ex, uint64_t connection, PointerLogWriter writer) {
  PointerStatsReporter r;
  auto lines = std::make_shared<base::Channel<std::string>>(8);
  r.core_ = std::make_shared<Core>();
  r.core_->lines = lines;
  asio::co_spawn(ex, reporter_task(lines, connection, std::move(writer)), asio::detached);
  return r;
}

bool PointerStatsReporter::report(std::string line) const {
  if (!core_) return false;
  return core_->lines->try_send(std::move(line));
}

}  // namespace danvelo::control
