#include "platform/display_changes.h"

#include <map>
#include <mutex>

#include "platform/desktop.h"

namespace danvelo::platform {
namespace {

struct Listeners {
  // `calling` is held while listeners run, so that an ended subscription is never called after.
  std::mutex calling;
  std::mutex mu;
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> by_id;
  uint64_t next = 0;
};

Listeners& listeners() {
  static Listeners* l = new Listeners;
  return *l;
}

void tell_all() {
  auto& l = listeners();
  std::lock_guard calling(l.calling);
  std::map<uint64_t, std::shared_ptr<std::function<void()>>> now;
  {
    std::lock_guard lock(l.mu);
    now = l.by_id;
  }
  for (auto& [id, fn] : now) (*fn)();
}

}  // namespace

DisplayChangeSubscription::~DisplayChangeSubscription() {
  auto& l = listeners();
  std::lock_guard calling(l.calling);
  std::lock_guard lock(l.mu);
  l.by_id.erase(id_);
}

std::unique_ptr<DisplayChangeSubscription> subscribe_display_changes(std::function<void()> on_change) {
  // Installed again on every subscription: the desktop may have been replaced since.
  if (!desktop()->displays->set_change_listener(tell_all)) return nullptr;
  auto& l = listeners();
  std::lock_guard lock(l.mu);
  const uint64_t id = ++l.next;
  l.by_id.emplace(id, std::make_shared<std::function<void()>>(std::move(on_change)));
  return std::make_unique<DisplayChangeSubscription>(id);
}

}  // namespace danvelo::platform
