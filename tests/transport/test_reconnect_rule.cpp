// The reconnection rule on a manual clock against a simulated peer: outages of any number and
// length, announcements going and coming back, user disconnects and permanent failures, each
// with the dials it must make.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/reconnect_rule.h"

namespace danvelo::transport {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// One peer over a simulated timeline in 100 ms ticks. It lives at `at`; the announcements give
// `announced` (copies and stale addresses included). While the link is down, or when none of the
// attempt's addresses is `at`, an attempt waits out `attempt_time` and fails; otherwise it
// authenticates at the next tick, and the address is noted as proven (newest first, a few) as
// the placement glue does. A link that goes down ends the session at once.
struct Peer {
  bool link_up = true;
  std::string at = "10.0.0.2:24816";
  std::vector<std::string> announced{"10.0.0.2:24816"};
  bool wanted = true;
  bool refused_for_good = false;  // attempts end with a permanent failure
  milliseconds attempt_time = 10s;
  bool heard = false;  // something from it arrived that no session took (seen at the next tick)

  bool authenticated = false;
  std::optional<milliseconds> attempt_ends;
  std::vector<std::string> attempt_at;  // the addresses of the attempt under way
  bool last_failure_permanent = false;
};

struct Timeline {
  milliseconds now{0};
  Peer peer;
  ReconnectRule rule;
  std::vector<std::string> proven;
  std::vector<milliseconds> dials;
  std::vector<milliseconds> back;  // each time the session authenticated
  std::vector<milliseconds> redials;
  std::vector<std::string> last_addresses;  // of the latest dial or redial

  base::Instant at(milliseconds t) const { return base::Instant(std::chrono::seconds(1) + t); }

  void start_attempt(const ReconnectDial& d) {
    EXPECT_EQ(d.device_id, "dev-b");
    last_addresses = d.addresses;
    peer.attempt_at = d.addresses;
    peer.last_failure_permanent = false;
    peer.attempt_ends = now + peer.attempt_time;
  }
  void tick() {
    if (!peer.link_up) peer.authenticated = false;
    const bool reaches = std::ranges::find(peer.attempt_at, peer.at) != peer.attempt_at.end();
    if (peer.attempt_ends && peer.link_up && !peer.refused_for_good && reaches) {
      peer.attempt_ends.reset();
      peer.authenticated = true;
      std::erase(proven, peer.at);
      proven.insert(proven.begin(), peer.at);
      if (proven.size() > 4) proven.resize(4);
      back.push_back(now);
    }
    if (peer.attempt_ends && now >= *peer.attempt_ends) {
      peer.attempt_ends.reset();
      peer.last_failure_permanent = peer.refused_for_good;
    }
    ReconnectView v{"dev-b", peer.wanted, peer.authenticated, peer.attempt_ends.has_value(), peer.last_failure_permanent, proven,
                    peer.announced, std::exchange(peer.heard, false)};
    const auto actions = rule.step(std::span(&v, 1), at(now));
    for (const auto& d : actions.redial) {
      redials.push_back(now);
      start_attempt(d);
    }
    for (const auto& d : actions.dial) {
      dials.push_back(now);
      start_attempt(d);
    }
    now += 100ms;
  }
  void run_until(milliseconds end) {
    while (now < end) tick();
  }
  // Attempts of `attempt_time`; the first dial, at start, authenticates.
  bool connected_at_start(milliseconds attempt_time) {
    peer.attempt_time = attempt_time;
    run_until(1s);
    return peer.authenticated;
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
    for (auto d : redials) n += d >= from && d < to;
    return n;
  }
};

TEST(ReconnectRule, BackoffDoublesFromOneSecondToFive) {
  const std::vector<std::pair<uint32_t, milliseconds>> table{{1, 1s}, {2, 2s}, {3, 4s}, {4, 5s}, {5, 5s}, {40, 5s}, {4'000'000'000u, 5s}};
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

// However many outages and however long, each comes back: within the longest backoff step of the
// heal, or at once when the announcement comes back with the network.
TEST(ReconnectRule, EveryOutageComesBack) {
  auto many_short = [] {
    std::vector<Outage> v;
    for (int i = 0; i < 15; ++i) v.push_back({milliseconds(5'000 + i * 20'000), 12s});
    return v;
  }();
  const std::vector<OutageCase> table{
      {"fifteen 12 s outages in a row", many_short, 10s, 2s},
      {"one 180 s outage, announcement unchanged", {{5s, 180s}}, 10s, 5'100ms},
      {"one 180 s outage, announced again at the heal", {{5s, 180s, true}}, 10s, 200ms},
      {"attempts that fail at once, 600 s outage", {{5s, 600s}}, 0ms, 5'100ms},
      {"attempts that fail at once, 2 s outage", {{5s, 2s}}, 0ms, 5'100ms},
      {"four outages of 45 s", {{5s, 45s}, {70s, 45s}, {140s, 45s}, {210s, 45s}}, 10s, 5'100ms},
      // The attempt started at the drop waits out its 10 s: the announcement coming back with the
      // network starts a fresh one instead of waiting.
      {"heal in the last second of an attempt, announced again", {{5s, 9'500ms, true}}, 10s, 200ms},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Timeline t;
    ASSERT_TRUE(t.connected_at_start(c.attempt_time)) << "the first dial at start";
    for (const auto& o : c.outages) {
      t.run_until(o.start);
      t.peer.link_up = false;
      if (o.announcement_gone) {
        t.run_until(o.start + 1s);  // the announcement lapses a little after the link
        t.peer.announced.clear();
      }
      t.run_until(o.start + o.length);
      t.peer.link_up = true;
      t.peer.announced = {t.peer.at};
      const milliseconds heal = t.now;
      t.run_until(heal + c.back_within + 100ms);
      auto back = t.back_after(heal);
      ASSERT_TRUE(back) << "outage at " << o.start.count();
      EXPECT_LE(*back - heal, c.back_within) << "outage at " << o.start.count();
      // Dialled through the whole outage, announced or not: never further apart than an attempt
      // and the longest backoff.
      if (o.length > 60s) {
        for (milliseconds from = o.start + 5s; from + 16s < o.start + o.length; from += 5s)
          EXPECT_GE(t.dials_between(from, from + 16s), 1u) << "no dial in 16 s from " << from.count();
      }
    }
  }
}

// Announcements only add candidates: whatever they say during a cut (nothing after a Refresh,
// a new address, copies of the device id listed first, a new copy every tick), the computer
// comes back at its proven address or at a new one as soon as it is announced or heard from, and
// flapping announcements or chatter bring the dial forward at most once per backoff step.
TEST(ReconnectRule, AnnouncementsAddCandidatesAndNeverDecide) {
  const std::string old_at = "10.0.0.2:24816", new_at = "10.0.0.9:24816";
  const std::string copy1 = "10.0.0.66:24816", copy2 = "10.0.0.67:24816";
  auto copies = [](int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) v.push_back("10.0.1." + std::to_string(i + 1) + ":24816");
    return v;
  };
  enum class Noise { none, flapping, chattering };  // flapping: a new copy address; chattering: heard
  struct Case {
    const char* name;
    milliseconds attempt_time;
    std::function<void(Timeline&)> during_cut;  // 1 s into it
    Noise noise;                                // what reaches this side every tick of the cut
    std::function<void(Timeline&)> at_heal;
    milliseconds back_within;
    size_t max_dials_in_cut;
  };
  const std::vector<Case> table{
      {"present throughout", 10s, [](Timeline&) {}, Noise::none, [](Timeline&) {}, 5'100ms, 20},
      {"absent from the cut on (a Refresh while away), not back after the heal", 10s, [](Timeline& t) { t.peer.announced.clear(); },
       Noise::none, [](Timeline&) {}, 5'100ms, 20},
      {"absent, attempts failing at once", 0ms, [](Timeline& t) { t.peer.announced.clear(); }, Noise::none, [](Timeline&) {}, 5'100ms, 20},
      {"gone and back at the heal", 10s, [](Timeline& t) { t.peer.announced.clear(); }, Noise::none,
       [&](Timeline& t) { t.peer.announced = {old_at}; }, 200ms, 20},
      {"moved during the cut, announced at the new address at the heal", 10s,
       [&](Timeline& t) {
         t.peer.at = new_at;
         t.peer.announced.clear();
       },
       Noise::none, [&](Timeline& t) { t.peer.announced = {new_at}; }, 200ms, 20},
      {"moved, the old address still listed beside the new one", 10s, [&](Timeline& t) { t.peer.at = new_at; }, Noise::none,
       [&](Timeline& t) { t.peer.announced = {old_at, new_at}; }, 200ms, 20},
      // Both announced anew after the entry lapsed: the old one, dialled through the cut, goes
      // after the new one (it would hold the dial up until it is given up).
      {"moved, the entry lapsed during the cut and came back with the old address beside the new", 10s,
       [&](Timeline& t) {
         t.peer.at = new_at;
         t.peer.announced.clear();
       },
       Noise::none, [&](Timeline& t) { t.peer.announced = {old_at, new_at}; }, 200ms, 20},
      {"copied: only a copy announces the device id", 10s, [&](Timeline& t) { t.peer.announced = {copy1}; }, Noise::none,
       [](Timeline&) {}, 5'100ms, 20},
      {"copied and moved: copies listed before the real new address", 10s,
       [&](Timeline& t) {
         t.peer.at = new_at;
         t.peer.announced = {copy1, copy2};
       },
       Noise::none, [&](Timeline& t) { t.peer.announced = {copy1, copy2, new_at}; }, 200ms, 20},
      {"moved behind more copies than one dial takes: all are tried in turn", 10s, [&](Timeline& t) { t.peer.at = new_at; }, Noise::none,
       [&](Timeline& t) {
         t.peer.announced = copies(12);
         t.peer.announced.push_back(new_at);
       },
       16s, 20},
      {"flapping copies while attempts wait out their handshake", 10s, [](Timeline&) {}, Noise::flapping, [](Timeline&) {}, 5'100ms, 20},
      {"flapping copies while attempts fail at once", 0ms, [](Timeline&) {}, Noise::flapping, [](Timeline&) {}, 5'100ms, 30},
      // Asleep with its announcement unchanged: what it sends on its wake (its old session's
      // datagrams) brings the waiting dial forward; heard every tick, it still dials once a step.
      {"asleep, heard at its wake, attempts failing at once", 0ms, [](Timeline&) {}, Noise::none,
       [](Timeline& t) { t.peer.heard = true; }, 200ms, 20},
      {"heard every tick while attempts fail at once", 0ms, [](Timeline&) {}, Noise::chattering, [](Timeline&) {}, 5'100ms, 30},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Timeline t;
    ASSERT_TRUE(t.connected_at_start(c.attempt_time)) << "the first dial at start";
    t.run_until(5s);
    t.peer.link_up = false;
    t.run_until(6s);
    c.during_cut(t);
    for (int n = 0; t.now < 65s; ++n) {
      if (c.noise == Noise::flapping) t.peer.announced = {"10.0.2." + std::to_string(n % 250) + ":" + std::to_string(20000 + n)};
      t.peer.heard = c.noise == Noise::chattering;
      t.tick();
    }
    EXPECT_LE(t.dials_between(6s, 65s), c.max_dials_in_cut);
    if (c.noise == Noise::flapping) t.peer.announced = {copy1};
    t.peer.link_up = true;
    c.at_heal(t);
    const milliseconds heal = t.now;
    t.run_until(heal + c.back_within + 100ms);
    auto back = t.back_after(heal);
    ASSERT_TRUE(back) << "not back; last dialled at " << ::testing::PrintToString(t.last_addresses);
    EXPECT_LE(*back - heal, c.back_within);
    // A dial brought forward by an address announced anew tries that address first.
    if (c.back_within <= 200ms) {
      EXPECT_EQ(t.last_addresses.front(), t.peer.at);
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
  t.peer.announced.clear();
  t.run_until(200s);  // the backoff is at its ceiling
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
