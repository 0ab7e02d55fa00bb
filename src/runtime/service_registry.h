#pragma once
// Long-lived services (managed state), one per kind, shared by reference counting.
// The first registration of a kind wins; later ones are dropped.
#include <any>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace danvelo::runtime {

class ServiceRegistry {
 public:
  // True when `service` became the registered one of its kind.
  template <class T>
  bool manage(std::shared_ptr<T> service) {
    if (!service) return false;
    std::lock_guard lock(mutex_);
    return services_.try_emplace(std::type_index(typeid(T)), std::move(service)).second;
  }

  // The registered service of kind T, or nullptr.
  template <class T>
  std::shared_ptr<T> find() const {
    std::lock_guard lock(mutex_);
    auto it = services_.find(std::type_index(typeid(T)));
    if (it == services_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // Drops every service; their releases run outside the lock (a release may look services up).
  void clear() {
    std::unordered_map<std::type_index, std::any> gone;
    {
      std::lock_guard lock(mutex_);
      gone.swap(services_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> services_;
};

}  // namespace danvelo::runtime
