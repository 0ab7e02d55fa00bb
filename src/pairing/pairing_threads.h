#pragma once
// The pairing service's threads (the listener and one per session) and the sockets they block
// on. The service's stop ends them all: it wakes every socket a thread waits on and joins every
// thread, so no pairing thread outlives the stop.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace danvelo::pairing {

class PairingThreads {
 public:
  PairingThreads() = default;
  PairingThreads(const PairingThreads&) = delete;
  PairingThreads& operator=(const PairingThreads&) = delete;
  // Joins what is left; the thread that runs the destructor (the one that held the service's
  // last reference) is let go, since nothing of the service is touched after that.
  ~PairingThreads();

  // Starts `body` on a thread named `name`. False, and nothing started, once stopped; a thread
  // that cannot be made throws std::system_error.
  bool spawn(std::string name, std::function<void()> body);
  // `fd` is shut down by the stop while it is watched; a socket watched after the stop is shut
  // down at once, so the thread's next read or write fails instead of waiting.
  void watch_socket(int fd);
  void unwatch_socket(int fd);
  // Takes no new thread, shuts every watched socket down and joins every thread but the
  // caller's. Idempotent.
  void stop_and_join();
  bool stopped() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins the threads that have finished (their bodies have returned). Under the lock.
  void reap_finished();
  // Joins each thread, outside the lock; the calling thread's own is let go.
  static void join_all(std::vector<Entry>& threads);

  mutable std::mutex mutex_;
  std::vector<Entry> threads_;
  std::set<int> sockets_;
  bool stopped_ = false;
};

// Watches a socket for as long as it lives in a scope.
class WatchedSocket {
 public:
  WatchedSocket(PairingThreads& threads, int fd) : threads_(threads), fd_(fd) { threads_.watch_socket(fd_); }
  ~WatchedSocket() { threads_.unwatch_socket(fd_); }
  WatchedSocket(const WatchedSocket&) = delete;
  WatchedSocket& operator=(const WatchedSocket&) = delete;

 private:
  PairingThreads& threads_;
  int fd_;
};

}  // namespace danvelo::pairing
