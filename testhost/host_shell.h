#pragma once
// The application handle of the test host: an in-memory desktop shell whose events go to the
// front end's queue and whose exit ends the host's loop.
#include <functional>

#include "app/sim_shell.h"
#include "commands/event_queue.h"

namespace danvelo::testhost {

class HostShell final : public app::DesktopShell {
 public:
  HostShell(commands::EventQueue& events, std::function<void(int)> on_exit) : events_(events), on_exit_(std::move(on_exit)) {}

  base::EventEmitter& events() override { return events_; }
  void request_exit(int code) override { on_exit_(code); }

  base::Result<std::shared_ptr<app::Window>> create_window(const app::WindowOptions& o) override { return sim_.create_window(o); }
  std::shared_ptr<app::Window> find_window(std::string_view label) override { return sim_.find_window(label); }
  bool has_default_icon() const override { return sim_.has_default_icon(); }
  base::Result<std::shared_ptr<app::Tray>> create_tray(app::TrayOptions o) override { return sim_.create_tray(std::move(o)); }
  std::shared_ptr<app::Tray> find_tray(std::string_view id) override { return sim_.find_tray(id); }
  base::Status register_url_schemes(const std::vector<std::string>& s) override { return sim_.register_url_schemes(s); }
  void set_open_url_handler(std::function<void(const std::vector<std::string>&)> h) override { sim_.set_open_url_handler(std::move(h)); }

 private:
  commands::EventQueue& events_;
  std::function<void(int)> on_exit_;
  app::SimShell sim_;
};

}  // namespace danvelo::testhost
