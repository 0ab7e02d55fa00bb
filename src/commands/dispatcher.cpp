#include "commands/dispatcher.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <fmt/format.h>

namespace danvelo::commands {

namespace {
// Parameters by value live in the coroutine's frame for the whole task.
asio::awaitable<void> run_task(const CommandRow* row, app::AppHandle& app, const ServiceRegistry& services, Call call, Reply reply) {
  CallContext ctx{call, app, services};
  Answer answer = co_await row->run_async(ctx);
  reply(std::move(answer));
}
}  // namespace

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

bool Dispatcher::dispatch_command(Call& call, Reply& reply) {
  const CommandRow* row = catalogue_.find(call.name);
  if (!row) return false;
  if (!row->async) {
    Call taken = std::move(call);
    Reply answer_to = std::move(reply);
    CallContext ctx{taken, app_, services_};
    answer_to(row->run(ctx));
    return true;
  }
  // The task owns the call; arguments and services are read there, so their errors come
  // from the task as well. Its own strand keeps its operations and their cancellation in order.
  asio::co_spawn(asio::make_strand(runtime_), run_task(row, app_, services_, std::move(call), std::move(reply)), asio::detached);
  return true;
}

void Dispatcher::invoke(Call call, Reply reply) {
  if (dispatch_command(call, reply)) return;
  reply(Answer::failure(command_not_found(call.name)));
}

}  // namespace danvelo::commands
