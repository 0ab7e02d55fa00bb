#pragma once
// Lock ranks of the control channel. Locks are taken in rising rank order and never two of one
// rank at once:
//   handoff_lock (1) -> sender_stream (2) -> one short controller mutex (3);
//   lease registry (4) -> lease state (5).
// Debug builds check this: synchronous locks against a per-thread list of held ranks, the two
// asynchronous locks against a chain carried by the operation that holds them (it may resume on
// another thread). A wrong order calls the violation handler, which aborts unless a test has
// installed its own.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "base/async_sync.h"

namespace danvelo::control {

enum class LockRank : uint8_t {
  HandoffLock = 1,
  SenderStream = 2,
  ControllerShort = 3,
  LeaseRegistry = 4,
  LeaseState = 5,
};

const char* lock_rank_name(LockRank rank);

#if !defined(NDEBUG) || defined(DANVELO_LOCK_RANK_CHECKS)
inline constexpr bool kLockRankChecks = true;
#else
inline constexpr bool kLockRankChecks = false;
#endif

// Receives (rank held, rank wanted) of a wrong order. Returns the previous handler; an empty
// handler restores the default (log to stderr and abort).
using LockRankViolationHandler = std::function<void(LockRank held, LockRank wanted)>;
LockRankViolationHandler set_lock_rank_violation_handler(LockRankViolationHandler handler);

// The held ranks of one holder (a thread, or one asynchronous operation), as a bit set.
class LockRankSet {
 public:
  // Checks `rank` against what is held and records it.
  void enter(LockRank rank);
  void leave(LockRank rank);
  bool holds(LockRank rank) const { return (bits_ & bit(rank)) != 0; }
  bool empty() const { return bits_ == 0; }

 private:
  static uint32_t bit(LockRank r) { return 1u << static_cast<uint8_t>(r); }
  uint32_t bits_ = 0;
};

// The calling thread's held synchronous ranks.
LockRankSet& thread_lock_ranks();

// Marks a synchronous lock of `rank` held by this thread for the scope's lifetime (checked
// before the lock is taken: construct it first).
class RankedHold {
 public:
  explicit RankedHold(LockRank rank) : rank_(rank) {
    if constexpr (kLockRankChecks) thread_lock_ranks().enter(rank_);
  }
  ~RankedHold() { release(); }
  void release() {
    if constexpr (kLockRankChecks) {
      if (active_) thread_lock_ranks().leave(rank_);
    }
    active_ = false;
  }
  RankedHold(const RankedHold&) = delete;
  RankedHold& operator=(const RankedHold&) = delete;

 private:
  LockRank rank_;
  bool active_ = true;
};

// The ranks held by one asynchronous operation; lives in its coroutine frame.
class AsyncLockChain {
 public:
  void enter(LockRank rank) {
    if constexpr (kLockRankChecks) {
      check_thread(rank);
      set_.enter(rank);
    }
  }
  void leave(LockRank rank) {
    if constexpr (kLockRankChecks) set_.leave(rank);
  }
  bool holds(LockRank rank) const { return set_.holds(rank); }

 private:
  // An asynchronous lock is never taken while the thread holds a synchronous one.
  static void check_thread(LockRank rank);
  LockRankSet set_;
};

// A held asynchronous lock with its rank recorded on the operation's chain.
class RankedAsyncGuard {
 public:
  RankedAsyncGuard(AsyncLockChain& chain, LockRank rank, base::AsyncMutex::Guard guard)
      : chain_(&chain), rank_(rank), guard_(std::move(guard)) {}
  RankedAsyncGuard(RankedAsyncGuard&& o) noexcept
      : chain_(std::exchange(o.chain_, nullptr)), rank_(o.rank_), guard_(std::move(o.guard_)) {}
  ~RankedAsyncGuard() {
    guard_.release();
    if (chain_) chain_->leave(rank_);
  }
  explicit operator bool() const { return static_cast<bool>(guard_); }

 private:
  AsyncLockChain* chain_;
  LockRank rank_;
  base::AsyncMutex::Guard guard_;
};

inline base::Task<RankedAsyncGuard> lock_ranked(AsyncLockChain& chain, LockRank rank, base::AsyncMutex& mutex) {
  chain.enter(rank);
  auto guard = co_await mutex.lock();
  co_return RankedAsyncGuard(chain, rank, std::move(guard));
}

}  // namespace danvelo::control
