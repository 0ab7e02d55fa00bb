// The placed computers the core keeps: read them, store the page's edits, take over what a page
// of an earlier version kept in its own storage (once), and the user's deliberate disconnects.
#include "commands/command_catalogue.h"
#include "placement/placement_service.h"

namespace danvelo::commands {
namespace {

using placement::PlacementService;

base::json::Value answer(const placement::Placements& p) { return placement::placements_json(p); }

}  // namespace

void register_placement_commands(Catalogue& c) {
  c.add(sync_command(
      "placements_status", [](std::shared_ptr<PlacementService> s) -> base::json::Value { return answer(s->store->snapshot()); },
      arg::Service<PlacementService>{"placements"}));
  c.add(async_command(
      "save_placements",
      [](placement::Placements next, std::shared_ptr<PlacementService> s) -> base::Task<base::Result<base::json::Value>> {
        auto saved = co_await placement::save_placements(s, std::move(next));
        if (!saved) co_return base::fail(saved.error());
        co_return answer(*saved);
      },
      arg::Record<placement::Placements>{"placements", placement::read_placements}, arg::Service<PlacementService>{"placements"}));
  c.add(async_command(
      "import_page_placements",
      [](placement::Placements from_page, std::shared_ptr<PlacementService> s) -> base::Task<base::Result<base::json::Value>> {
        auto taken = co_await placement::import_page_placements(s, std::move(from_page));
        if (!taken) co_return base::fail(taken.error());
        base::json::Value out = answer(s->store->snapshot());
        out["taken"] = *taken;
        co_return out;
      },
      arg::Record<placement::Placements>{"placements", placement::read_placements}, arg::Service<PlacementService>{"placements"}));
  c.add(sync_command(
      "set_placement_disconnected",
      [](std::vector<std::string> ids, bool disconnected, std::shared_ptr<PlacementService> s) -> base::Result<base::json::Value> {
        auto changed = placement::set_disconnected(*s, ids, disconnected);
        if (!changed) return base::fail(changed.error());
        return answer(*changed);
      },
      arg::TextList{"ids"}, arg::Bool{"disconnected"}, arg::Service<PlacementService>{"placements"}));
}

}  // namespace danvelo::commands
