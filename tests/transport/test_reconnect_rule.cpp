// The reconnection rule on a manual clock against a simulated peer: outages of any number and
// length, announcements going and coming back, user disconnects and permanent failures, each
// with the dials it must make.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "transport/reconnect_rule.h"

namespace danvelo::transport {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// One peer over a simulated timeline in 100 ms ticks. While the link is down an attempt waits
// out `attempt_time` and fails; while it is up an attempt authenticates at the next tick. A link
// that goes down ends the session at once.
struct Peer {
  bool link_up = true;
  bool announced = true;
  std::string announcement = "10.0.0.2:24817";
  bool wanted = true;
  bool refused_for_good = false;  // attempts end with a permanent failure
  milliseconds attempt_time = 10s;

  bool authenticated = false;
  std::optional<milliseconds> attempt_ends;
  bool last_failure_permanent = false;
};

struct Timeline {
  milliseconds now{0};
  Peer peer;
  ReconnectRule rule;
  std::vector<milliseconds> dials;
  std::vector<milliseconds> back;  // each time the session authenticated
  std::vector<milliseconds> redials;

  base::Instant at(milliseconds t) const { return base::Instant(std::chrono::seconds(1) + t); }

  void tick() {
    if (!peer.link_up) peer.authenticated = false;
    if (peer.attempt_ends && peer.link_up && !peer.refused_for_good) {
      peer.attempt_ends.reset();
      peer.authenticated = true;
      back.push_back(now);
    }
    if (peer.attempt_ends && now >= *peer.attempt_ends) {
      peer.attempt_ends.reset();
      peer.last_failure_permanent = peer.refused_for_good;
    }
    ReconnectView v{"dev-b", peer.wanted, peer.authenticated, peer.attempt_ends.has_value(), peer.last_failure_permanent,
                    peer.announced ? std::optional(peer.announcement) : std::nullopt};
    const auto actions = rule.step(std::span(&v, 1), at(now));
    for (const auto& id : actions.redial) {
      EXPECT_EQ(id, "dev-b");
      redials.push_back(now);
      if (peer.link_up) peer.attempt_ends = now;  // the fresh attempt gets through at once
    }
    for (const auto& id : actions.dial) {
      EXPECT_EQ(id, "dev-b");
      dials.push_back(now);
      peer.last_failure_permanent = false;
      peer.attempt_ends = now + (peer.link_up ? 0ms : peer.attempt_time);
    }
    now += 100ms;
  }
  void run_until(milliseconds end) {
    while (now < end) tick();
  }
  // The first authentication at or after `t`.
  std::optional<milliseconds> back_after(milliseconds t) const {
    for (auto b : back)
      if (b >= t) return b;
    return std::nullopt;
  }
  size_t dials_between(milliseconds from, milliseconds to) const {
    size_t n = 0;
    for (auto d : dials) n += d >= from && d < to;
    return n;
  }
};

TEST(ReconnectRule, BackoffDoublesFromOneSecondToThirty) {
  const std::vector<std::pair<uint32_t, milliseconds>> table{{1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 30s}, {7, 30s}, {40, 30s}, {4'000'000'000u, 30s}};
  for (auto [failures, wait] : table) EXPECT_EQ(reconnect_backoff(failures), wait) << failures;
}

struct Outage {
  milliseconds start, length;
  bool announcement_gone = false;  // withdrawn 1 s into the outage, announced again at the heal
};

struct OutageCase {
  const char* name;
  std::vector<Outage> outages;
  milliseconds attempt_time;
  milliseconds back_within;  // simulated time from each heal to the session
};

// However many outages and however long, each comes back: within one backoff step of the heal,
// or at once when the announcement comes back with the network.
TEST(ReconnectRule, EveryOutageComesBack) {
  auto many_short = [] {
    std::vector<Outage> v;
    for (int i = 0; i < 15; ++i) v.push_back({milliseconds(5'000 + i * 20'000), 12s});
    return v;
  }();
  const std::vector<OutageCase> table{
      {"fifteen 12 s outages in a row", many_short, 10s, 2s},
      {"one 180 s outage, announcement unchanged", {{5s, 180s}}, 10s, 41s},
      {"one 180 s outage, announced again at the heal", {{5s, 180s, true}}, 10s, 200ms},
      {"attempts that fail at once, 600 s outage", {{5s, 600s}}, 0ms, 31s},
      {"four outages of 45 s", {{5s, 45s}, {70s, 45s}, {140s, 45s}, {210s, 45s}}, 10s, 41s},
      // The attempt started at the drop waits out its 10 s: the announcement coming back with the
      // network starts a fresh one instead of waiting.
      {"heal in the last second of an attempt, announced again", {{5s, 9'500ms, true}}, 10s, 200ms},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Timeline t;
    t.peer.attempt_time = c.attempt_time;
    t.run_until(1s);
    ASSERT_TRUE(t.peer.authenticated) << "the first dial at start";
    for (const auto& o : c.outages) {
      t.run_until(o.start);
      t.peer.link_up = false;
      if (o.announcement_gone) {
        t.run_until(o.start + 1s);  // the announcement lapses a little after the link
        t.peer.announced = false;
      }
      t.run_until(o.start + o.length);
      t.peer.link_up = true;
      t.peer.announced = true;
      const milliseconds heal = t.now;
      t.run_until(heal + c.back_within + 100ms);
      auto back = t.back_after(heal);
      ASSERT_TRUE(back) << "outage at " << o.start.count();
      EXPECT_LE(*back - heal, c.back_within) << "outage at " << o.start.count();
      // Dialled through the whole outage, never further apart than the longest backoff.
      if (o.length > 60s && !o.announcement_gone) {
        for (milliseconds from = o.start + 5s; from + 45s < o.start + o.length; from += 5s)
          EXPECT_GE(t.dials_between(from, from + 45s), 1u) << "no dial in 45 s from " << from.count();
      }
    }
  }
}

TEST(ReconnectRule, AnAuthenticationResetsTheBackoff) {
  Timeline t;
  t.peer.attempt_time = 0ms;
  t.run_until(1s);
  t.peer.link_up = false;
  t.run_until(120s);
  EXPECT_GT(t.rule.failures("dev-b"), 5u);
  t.peer.link_up = true;
  t.run_until(160s);
  ASSERT_TRUE(t.peer.authenticated);
  EXPECT_EQ(t.rule.failures("dev-b"), 0u);
  const size_t before = t.dials.size();
  t.peer.link_up = false;
  t.run_until(163'500ms);
  // Dialled at once on the drop, then 1 s and 2 s after the failures (each seen one tick on).
  ASSERT_EQ(t.dials.size() - before, 3u);
  EXPECT_EQ(t.dials[before + 1] - t.dials[before], 1100ms);
  EXPECT_EQ(t.dials[before + 2] - t.dials[before + 1], 2100ms);
}

// What stops the dials and what starts them again.
TEST(ReconnectRule, DisconnectsAndPermanentFailuresStopTheDials) {
  struct Case {
    const char* name;
    std::function<void(Timeline&)> at_10s;  // after a drop at 5 s
    std::function<void(Timeline&)> at_60s;
    size_t dials_10_to_60;
    bool back_by_70s;
  };
  const std::vector<Case> table{
      {"disconnected by the user, connected again",
       [](Timeline& t) { t.peer.wanted = false; },
       [](Timeline& t) {
         t.peer.wanted = true;
         t.peer.link_up = true;
       },
       0, true},
      {"removed from the layout", [](Timeline& t) { t.peer.wanted = false; }, [](Timeline& t) { t.peer.link_up = true; }, 0, false},
      {"refused for good, network back, no request",
       [](Timeline& t) { t.peer.refused_for_good = true; }, [](Timeline& t) { t.peer.link_up = true; }, 1, false},
      {"refused for good, then Flash Connect",
       [](Timeline& t) { t.peer.refused_for_good = true; },
       [](Timeline& t) {
         t.peer.link_up = true;
         t.peer.refused_for_good = false;
         t.rule.dial_now("dev-b");
       },
       1, true},
      {"the other side disconnected on purpose (kept as a disconnect), then Flash Connect",
       [](Timeline& t) {
         t.peer.wanted = false;
         t.peer.last_failure_permanent = true;
       },
       [](Timeline& t) {
         t.peer.link_up = true;
         t.peer.wanted = true;
         t.rule.dial_now("dev-b");  // asked while the rule holds no record of it
       },
       0, true},
      {"announcement gone: nothing to dial, back when announced",
       [](Timeline& t) { t.peer.announced = false; },
       [](Timeline& t) {
         t.peer.link_up = true;
         t.peer.announced = true;
       },
       0, true},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Timeline t;
    t.peer.attempt_time = 0ms;
    t.run_until(5s);
    ASSERT_TRUE(t.peer.authenticated);
    t.peer.link_up = false;
    t.run_until(9'950ms);
    c.at_10s(t);
    t.run_until(10'050ms);  // the attempt under way, if any, ends here
    t.run_until(60s);
    EXPECT_LE(t.dials_between(10'050ms, 60s), c.dials_10_to_60);
    c.at_60s(t);
    t.run_until(70s);
    EXPECT_EQ(t.back_after(60s).has_value(), c.back_by_70s);
  }
}

TEST(ReconnectRule, ASessionTheOtherSideEndedOnPurposeIsNotDialledUntilAsked) {
  Timeline t;
  t.run_until(5s);
  ASSERT_TRUE(t.peer.authenticated);
  t.peer.authenticated = false;  // the other side's Disconnect; the link stays up
  t.peer.last_failure_permanent = true;
  t.run_until(60s);
  EXPECT_EQ(t.dials_between(5s, 60s), 0u);
  t.rule.dial_now("dev-b");
  t.run_until(61s);
  EXPECT_EQ(t.dials_between(60s, 61s), 1u);
  EXPECT_TRUE(t.peer.authenticated);
}

TEST(ReconnectRule, FlashConnectDialsAtOnceThroughTheBackoff) {
  Timeline t;
  t.peer.attempt_time = 0ms;
  t.run_until(1s);
  t.peer.link_up = false;
  t.run_until(200s);  // the backoff is at 30 s
  t.peer.link_up = true;
  const size_t before = t.dials.size();
  t.rule.dial_now("dev-b");
  t.tick();
  EXPECT_EQ(t.dials.size(), before + 1);
  t.tick();
  EXPECT_TRUE(t.peer.authenticated);
}

}  // namespace
}  // namespace danvelo::transport
