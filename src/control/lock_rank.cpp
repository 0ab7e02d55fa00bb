#include "control/lock_rank.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace danvelo::control {
namespace {

std::mutex g_handler_mu;
LockRankViolationHandler g_handler;

void violation(LockRank held, LockRank wanted) {
  LockRankViolationHandler handler;
  {
    std::lock_guard lk(g_handler_mu);
    handler = g_handler;
  }
  if (handler) {
    handler(held, wanted);
    return;
  }
  std::fprintf(stderr, "lock order violated: %s taken while holding %s\n", lock_rank_name(wanted), lock_rank_name(held));
  std::abort();
}

}  // namespace

const char* lock_rank_name(LockRank rank) {
  switch (rank) {
    case LockRank::HandoffLock: return "handoff_lock";
    case LockRank::SenderStream: return "sender_stream";
    case LockRank::ControllerShort: return "controller state mutex";
    case LockRank::LeaseRegistry: return "lease registry";
    case LockRank::LeaseState: return "lease state";
  }
  return "?";
}

LockRankViolationHandler set_lock_rank_violation_handler(LockRankViolationHandler handler) {
  std::lock_guard lk(g_handler_mu);
  return std::exchange(g_handler, std::move(handler));
}

void LockRankSet::enter(LockRank rank) {
  // The highest held rank must be below the wanted one.
  for (uint8_t r = 31; r >= static_cast<uint8_t>(rank); --r) {
    if (bits_ & (1u << r)) {
      violation(static_cast<LockRank>(r), rank);
      break;
    }
    if (r == 0) break;
  }
  bits_ |= bit(rank);
}

void LockRankSet::leave(LockRank rank) { bits_ &= ~bit(rank); }

LockRankSet& thread_lock_ranks() {
  thread_local LockRankSet set;
  return set;
}

void AsyncLockChain::check_thread(LockRank rank) {
  LockRankSet& t = thread_lock_ranks();
  for (uint8_t r = 1; r < 32; ++r) {
    if (t.holds(static_cast<LockRank>(r))) {
      violation(static_cast<LockRank>(r), rank);
      return;
    }
  }
}

}  // namespace danvelo::control
