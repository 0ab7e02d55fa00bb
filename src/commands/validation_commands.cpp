// Interop validation: start, stop, status and report, and the recovery probe.
#include "commands/command_catalogue.h"
#include "validation/interop_validation.h"

namespace danvelo::commands {

void register_validation_commands(Catalogue& c) {
  using validation::ValidationState;
  const arg::Service<ValidationState> service{"validation"};
  c.add(sync_command(
      "interop_validation_status", [](std::shared_ptr<ValidationState> s) { return validation::interop_validation_status_body(*s); },
      service));
  c.add(sync_command(
      "start_interop_validation",
      [](std::string session_id, std::shared_ptr<ValidationState> s) { return validation::start_interop_validation_body(*s, session_id); },
      arg::Text{"sessionId"}, service));
  c.add(sync_command(
      "stop_interop_validation", [](std::shared_ptr<ValidationState> s) { return validation::stop_interop_validation_body(*s); }, service));
  c.add(sync_command(
      "interop_validation_report", [](std::shared_ptr<ValidationState> s) { return validation::interop_validation_report_body(*s); },
      service));
  c.add(async_command(
      "run_recovery_probe",
      [](std::string session_id, std::shared_ptr<ValidationState> s) { return validation::run_recovery_probe_body(std::move(s), std::move(session_id)); },
      arg::Text{"sessionId"}, service));
}

}  // namespace danvelo::commands
