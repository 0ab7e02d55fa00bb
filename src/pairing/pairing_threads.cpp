#include "pairing/pairing_threads.h"

#include <sys/socket.h>

#include "base/thread.h"

namespace danvelo::pairing {

void PairingThreads::join_all(std::vector<Entry>& threads) {
  for (auto& entry : threads) {
    if (!entry.thread.joinable()) continue;
    if (entry.thread.get_id() == std::this_thread::get_id()) {
      entry.thread.detach();
    } else {
      entry.thread.join();
    }
  }
}

PairingThreads::~PairingThreads() {
  std::vector<Entry> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(threads_);
  }
  join_all(left);
}

bool PairingThreads::spawn(std::string name, std::function<void()> body) {
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  reap_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The body (and the references it holds) goes before the thread counts as finished.
  std::thread thread = base::spawn_named(std::move(name), [body = std::move(body), done]() mutable {
    body();
    body = nullptr;
    done->store(true);
  });
  threads_.push_back(Entry{std::move(thread), std::move(done)});
  return true;
}

void PairingThreads::reap_finished() {
  std::erase_if(threads_, [](Entry& entry) {
    if (!entry.done->load()) return false;
    if (entry.thread.joinable()) entry.thread.join();
    return true;
  });
}

void PairingThreads::watch_socket(int fd) {
  if (fd < 0) return;
  std::lock_guard lock(mutex_);
  if (stopped_) {
    (void)::shutdown(fd, SHUT_RDWR);
    return;
  }
  sockets_.insert(fd);
}

void PairingThreads::unwatch_socket(int fd) {
  std::lock_guard lock(mutex_);
  sockets_.erase(fd);
}

void PairingThreads::stop_and_join() {
  std::vector<Entry> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (int fd : sockets_) (void)::shutdown(fd, SHUT_RDWR);
    sockets_.clear();
    running.swap(threads_);
  }
  join_all(running);
}

bool PairingThreads::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

}  // namespace danvelo::pairing
