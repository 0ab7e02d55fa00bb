#pragma once
// The command dispatcher: matches a call's name exactly against the catalogue, takes the
// command's parts and runs its body, giving exactly one answer. Synchronous commands run to
// completion on the caller's thread (the front end's thread); asynchronous ones run as a task
// on the runtime and answer from there.
#include <asio/any_io_executor.hpp>

#include <memory>
#include <string>

#include "app/app_handle.h"
#include "commands/answer.h"
#include "commands/catalogue.h"
#include "commands/service_registry.h"

namespace danvelo::commands {

// The framework's text for a name that is not a command.
std::string command_not_found(std::string_view name);

class Dispatcher {
 public:
  // All four outlive the dispatcher.
  Dispatcher(const Catalogue& catalogue, app::AppHandle& app, const ServiceRegistry& services, asio::any_io_executor runtime)
      : catalogue_(catalogue), app_(app), services_(services), runtime_(std::move(runtime)) {}

  // Handled (true): `reply` is, or for an asynchronous command will be, called exactly once;
  // `call` and `reply` have been taken. Not handled (false): neither is touched.
  bool dispatch_command(Call& call, Reply& reply);

  // What the front end's bridge calls: a name that is not a command is answered
  // "Command {name} not found".
  void invoke(Call call, Reply reply);

  const Catalogue& catalogue() const { return catalogue_; }

 private:
  const Catalogue& catalogue_;
  app::AppHandle& app_;
  const ServiceRegistry& services_;
  asio::any_io_executor runtime_;
};

}  // namespace danvelo::commands
