// Two computers, A in dvh1 and B in dvh2, the core alone (no page) after pairing and placing B
// on A's right: A dials B by itself, again after its own restart (its stored layout applies
// before any page exists), and after every outage of the link (nftables on the bridge) however
// many and however long, after B was asleep (SIGSTOP; also woken at any point of A's dials),
// after a heal late in an attempt's handshake window, after a Refresh that found B away, after B
// moved to another address during a cut, and after the tie-break winner slept; a Disconnect on a
// frozen data folder holds for the run. The times from each heal to the session are logged, not
// asserted.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <iostream>

#include "support/netns_host.h"
#include "support/two_host_test.h"

using namespace danvelo;
using namespace danvelo::testing;
using namespace std::chrono_literals;

namespace {

class PlacedComputers : public TwoHostTest {
 protected:
  PlacedComputers() : TwoHostTest({.name = "reconnect", .display_a = 710, .display_b = 730, .tail_a = 8000, .tail_b = 4000}) {}
  void TearDown() override {
    heal();
    TwoHostTest::TearDown();
  }

  // Pairs the two and places B on A's right through the core alone.
  void pair_and_place() {
    auto paired = pair_hosts(*a_, *b_);
    ASSERT_TRUE(paired) << paired.error();
    p_ = *paired;
    Json slot{{"id", p_.b_device}, {"name", "Bravo"}, {"platform", "linux"}, {"deviceId", p_.b_device}, {"discoveryId", p_.b_discovery}};
    auto saved = a_->invoke("save_placements", Json{{"placements", Json{{"slots", Json{{"right", Json::array({slot})}}}}}});
    ASSERT_TRUE(saved) << saved.error();
  }
  // Whether `h` lists a neighbour with `device`'s id (at an address containing `at`, when given).
  static bool lists(const NetnsHost& h, const std::string& device, const std::string& at = "") {
    auto report = h.invoke("scan_lan");
    if (!report || !report->contains("devices")) return false;
    for (const auto& d : (*report)["devices"]) {
      if (text(d, "deviceId") != device) continue;
      if (at.empty()) return true;
      for (const auto& a : d["addresses"])
        if (a.get<std::string>().find(at) != std::string::npos) return true;
    }
    return false;
  }
  static long long ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
  }
  bool apart(std::chrono::milliseconds limit) {
    return eventually([&] { return sessions_in(*a_, "authenticated").empty() && sessions_in(*b_, "authenticated").empty(); }, limit,
                      200ms);
  }
  bool together(std::chrono::milliseconds limit) {
    return eventually([&] { return sessions_in(*a_, "authenticated").size() == 1 && sessions_in(*b_, "authenticated").size() == 1; },
                      limit, 100ms);
  }
  std::string statuses() const {
    return base::json::dump_compact(a_->transport_status()) + "\n" + base::json::dump_compact(b_->transport_status());
  }

  // Cuts the link until neither side has a session, holds it cut for at least `length`, heals
  // and waits for the pair to come back. The time from the heal is logged.
  void outage(std::chrono::milliseconds length, const char* what) {
    ASSERT_TRUE(cut()) << "nft could not cut the bridge";
    const auto cut_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return sessions_in(*a_, "authenticated").empty() && sessions_in(*b_, "authenticated").empty(); },
                           40s, 200ms))
        << what << ": the session outlived the cut\n" << statuses();
    std::this_thread::sleep_until(cut_at + length);
    heal();
    const auto healed = std::chrono::steady_clock::now();
    ASSERT_TRUE(together(60s)) << what << ": not back after the heal\n" << statuses();
    std::cerr << what << ": back " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed).count()
              << " ms after the heal\n";
  }

  bool cut() {
    cut_ = std::system("nft add table bridge dvcut && "
                       "nft add chain bridge dvcut forward '{ type filter hook forward priority 0; policy drop; }'") == 0;
    return cut_;
  }
  void heal() {
    if (cut_) cut_ = std::system("nft delete table bridge dvcut") != 0;
  }

  PairedHosts p_;
  bool cut_ = false;
};

// More outages in a row than any retry budget held, and a restart of the dialling side.
TEST_F(PlacedComputers, TheCoreAloneBringsBackAPlacedComputerAfterARestartAndEveryOutage) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  ASSERT_TRUE(together(20s)) << "A did not dial the computer it placed\n" << statuses();

  ASSERT_TRUE(a_->restart());
  auto stored = a_->invoke("placements_status");
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_EQ((*stored)["slots"]["right"].size(), 1u) << base::json::dump_compact(*stored);
  EXPECT_EQ((*stored)["slots"]["right"][0]["deviceId"], p_.b_device);
  ASSERT_TRUE(together(30s)) << "not reconnected after A's restart\n" << statuses();

  const std::string first = text(sessions_in(*a_, "authenticated")[0], "sessionId");
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(outage(1s, ("short outage " + std::to_string(i)).c_str()));
  }
  EXPECT_EQ(a_->app_log().find("event=outgoing_failed session=" + first.substr(0, 8) + " retries=3"), std::string::npos)
      << "the session's ladder ran out over the outages";

  // A deliberate disconnect is kept: nothing dials until the user connects again.
  const std::string live = text(sessions_in(*a_, "authenticated")[0], "sessionId");
  ASSERT_TRUE(a_->invoke("disconnect_transport", Json{{"sessionId", live}}));
  ASSERT_TRUE(eventually([&] { return active_count(*a_) == 0 && active_count(*b_) == 0; }, 5s));
  std::this_thread::sleep_for(3s);  // past two steps of the backoff
  EXPECT_EQ(active_count(*a_), 0u) << statuses();
  auto after = a_->invoke("placements_status");
  ASSERT_TRUE(after);
  EXPECT_FALSE((*after)["disconnected"].empty()) << base::json::dump_compact(*after);
  ASSERT_TRUE(a_->invoke("connect_transport", Json{{"discoveryId", p_.b_discovery}}));
  ASSERT_TRUE(together(15s)) << statuses();
}

// A Disconnect on a data folder that takes nothing (made immutable): it holds for the run (nobody
// dials either way), the answer says it is not kept across a restart, both cores keep a record of
// it, and A saves it once the folder allows. Then a folder in the way of the file at a start.
TEST_F(PlacedComputers, ADisconnectOnAFrozenFolderHoldsForTheRunAndIsSavedOnceItThaws) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  ASSERT_TRUE(together(20s)) << statuses();
  const auto folder = a_->data_dir() / "com.quellworks.danvelo";
  const std::string freeze = "chattr +i '" + folder.string() + "' 2>/dev/null";
  if (std::system(freeze.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  struct Thaw {
    std::string cmd;
    void now() {
      if (!cmd.empty()) (void)std::system(cmd.c_str());
      cmd.clear();
    }
    ~Thaw() { now(); }
  } thaw{"chattr -i '" + folder.string() + "'"};

  const std::string live = text(sessions_in(*a_, "authenticated")[0], "sessionId");
  auto answer = a_->invoke("disconnect_transport", Json{{"sessionId", live}});
  ASSERT_TRUE(answer) << answer.error();
  ASSERT_TRUE(answer->contains("placementsNotKept")) << base::json::dump_compact(*answer);
  EXPECT_TRUE(text(*answer, "placementsNotKept").starts_with("ERR_PLACEMENTS_NOT_SAVED")) << base::json::dump_compact(*answer);
  ASSERT_TRUE(eventually([&] { return active_count(*a_) == 0 && active_count(*b_) == 0; }, 5s)) << statuses();
  // B keeps the other side's Disconnect as a record of its own.
  auto has = [](const Json& list, const std::string& id) {
    for (const auto& x : list)
      if (x.is_string() && x.get<std::string>() == id) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] {
    auto b = b_->invoke("placements_status");
    return b && has((*b)["disconnected"], p_.a_device);
  }, 10s)) << base::json::dump_compact(*b_->invoke("placements_status"));
  std::this_thread::sleep_for(3s);  // past two steps of the backoff
  EXPECT_EQ(active_count(*a_), 0u) << statuses();
  EXPECT_EQ(active_count(*b_), 0u) << statuses();
  auto held = a_->invoke("placements_status");
  ASSERT_TRUE(held);
  EXPECT_TRUE(has((*held)["disconnected"], p_.b_device)) << base::json::dump_compact(*held);
  EXPECT_TRUE(held->contains("notKept")) << base::json::dump_compact(*held);

  thaw.now();
  ASSERT_TRUE(eventually([&] {
    auto now = a_->invoke("placements_status");
    return now && !now->contains("notKept");
  }, 20s)) << "not saved once the folder allowed it";
  ASSERT_TRUE(a_->restart());
  auto after = a_->invoke("placements_status");
  ASSERT_TRUE(after);
  EXPECT_TRUE(has((*after)["disconnected"], p_.b_device)) << "kept across the restart";

  // A folder in the way of the file: the program starts with the service and nothing placed, says
  // so, and sets the folder aside.
  ASSERT_TRUE(a_->stop());
  const auto file = folder / "placements.json";
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  ASSERT_TRUE(a_->restart());
  auto in_the_way = a_->invoke("placements_status");
  ASSERT_TRUE(in_the_way) << in_the_way.error();
  EXPECT_EQ((*in_the_way)["problem"]["kind"], "unreadable") << base::json::dump_compact(*in_the_way);
  EXPECT_TRUE((*in_the_way)["slots"]["right"].empty()) << base::json::dump_compact(*in_the_way);
  EXPECT_TRUE(std::filesystem::is_directory(folder / text((*in_the_way)["problem"], "keptAs")));
  EXPECT_NE(a_->app_log().find("event=placements_unreadable error=a folder is in the way"), std::string::npos);
}

// One outage longer than every old budget together, then the dialled computer asleep.
TEST_F(PlacedComputers, ALongOutageAndASleepingPeerEndWithThePairBack) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  ASSERT_TRUE(together(20s)) << statuses();
  ASSERT_NO_FATAL_FAILURE(outage(155s, "155 s outage"));

  b_->process().signal(SIGSTOP);
  const bool apart = eventually([&] { return sessions_in(*a_, "authenticated").empty(); }, 30s, 200ms);
  std::this_thread::sleep_for(20s);
  b_->process().signal(SIGCONT);
  ASSERT_TRUE(apart) << "A kept its session with the sleeping computer";
  const auto woke = std::chrono::steady_clock::now();
  ASSERT_TRUE(together(60s)) << "not back after B woke\n" << statuses();
  std::cerr << "sleep: back " << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - woke).count()
            << " ms after B woke\n";
}

// Only A places B, and B sleeps (SIGSTOP) for different lengths past A's drop, so that its wake
// falls in an attempt's handshake wait, in the dial's retry delays and in the backoff between
// dials: what B sends on its wake reaches A, which leaves an attempt B answers to go on and starts
// the next one at once instead of waiting out a delay.
TEST_F(PlacedComputers, ASleeperOnlyTheOtherSidePlacesIsDialledAsSoonAsItIsHeard) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  const std::chrono::milliseconds past_the_drop[] = {4'200ms, 11'200ms, 23'500ms, 35'400ms};
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(together(20s)) << statuses();
    b_->process().signal(SIGSTOP);
    const bool dropped = eventually([&] { return sessions_in(*a_, "authenticated").empty(); }, 30s, 200ms);
    std::this_thread::sleep_for(past_the_drop[round - 1]);
    b_->process().signal(SIGCONT);
    ASSERT_TRUE(dropped) << "A kept its session with the sleeping computer";
    const auto woke = std::chrono::steady_clock::now();
    ASSERT_TRUE(together(60s)) << "not back after B woke\n" << statuses();
    std::cerr << "one side placed, sleep round " << round << ": back " << ms_since(woke) << " ms after B woke\n";
  }
}

// The link heals in the last second of an attempt's handshake window, when the attempt's own
// retransmissions have stopped: the pair is back by the next attempt, within seconds.
TEST_F(PlacedComputers, AHealInTheLastSecondOfAnAttemptsWindowIsNotLost) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  ASSERT_TRUE(together(20s)) << statuses();
  const std::string marker = "event=outgoing_attempt session=";
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(cut()) << "nft could not cut the bridge";
    ASSERT_TRUE(eventually([&] { return sessions_in(*a_, "authenticated").empty(); }, 40s, 200ms)) << statuses();
    // The next attempt A starts while the link is down, as A's log shows it.
    const size_t seen = a_->app_log().size();
    std::chrono::steady_clock::time_point started;
    ASSERT_TRUE(eventually(
        [&] {
          const std::string log = a_->app_log();
          if (log.size() <= seen || log.find(marker, seen) == std::string::npos) return false;
          started = std::chrono::steady_clock::now();
          return true;
        },
        60s, 20ms))
        << "A made no attempt while the link was down";
    // Later rounds heal later in the window.
    std::this_thread::sleep_until(started + (round == 1 ? 9'000ms : 9'600ms));
    heal();
    const auto healed = std::chrono::steady_clock::now();
    ASSERT_TRUE(together(60s)) << "not back after a heal late in the window\n" << statuses();
    std::cerr << "heal " << std::chrono::duration_cast<std::chrono::milliseconds>(healed - started).count() << " ms into the attempt: back "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - healed).count()
              << " ms after the heal\n";
  }
}

// Only A places B. A Refresh on A while B is cut off finds B away and hides it; B is still dialled
// at the address where it proved itself (also by Flash Connect), so the pair comes back after the
// heal, and B is listed again as soon as it is heard.
TEST_F(PlacedComputers, ARefreshDuringACutHidesNothingForGood) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  ASSERT_TRUE(together(20s)) << statuses();
  ASSERT_TRUE(cut()) << "nft could not cut the bridge";
  ASSERT_TRUE(apart(40s)) << statuses();
  ASSERT_TRUE(a_->invoke("refresh_lan"));
  ASSERT_TRUE(eventually([&] { return !lists(*a_, p_.b_device); }, 10s, 100ms)) << "the Refresh did not find B away";
  // Flash Connect on B's card still reaches the rule.
  auto flashed = a_->invoke("connect_transport", Json{{"discoveryId", p_.b_discovery}});
  EXPECT_TRUE(flashed) << flashed.error();
  std::this_thread::sleep_for(3s);
  heal();
  const auto healed = std::chrono::steady_clock::now();
  ASSERT_TRUE(together(60s)) << "not back after a Refresh during the cut\n" << statuses();
  std::cerr << "refresh during the cut: back " << ms_since(healed) << " ms after the heal\n";
  ASSERT_TRUE(eventually([&] { return lists(*a_, p_.b_device); }, 60s, 200ms)) << "B stays hidden after the heal";
  std::cerr << "refresh during the cut: listed again " << ms_since(healed) << " ms after the heal\n";
}

// B moves to another address while the link is cut: A dials the new address as soon as it is
// announced, whatever attempt at the old one still waits.
TEST_F(PlacedComputers, AComputerThatMovedDuringACutIsDialledAtItsNewAddress) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  ASSERT_TRUE(together(20s)) << statuses();
  const auto addrs = netns_words("DANVELO_NETNS_ADDRS");
  ASSERT_GE(addrs.size(), 2u);
  const std::string old_ip = addrs[1], new_ip = "10.213.0.42";
  ASSERT_TRUE(cut()) << "nft could not cut the bridge";
  ASSERT_TRUE(apart(40s)) << statuses();
  // The old address goes first: a second address of the same subnet would go with it.
  const std::string in_b = "ip -n " + b_->netns() + " ";
  ASSERT_EQ(std::system((in_b + "addr del " + old_ip + "/24 dev eth0 && " + in_b + "addr add " + new_ip + "/24 dev eth0 && " + in_b +
                         "route replace 224.0.0.0/4 dev eth0")
                            .c_str()),
            0);
  std::this_thread::sleep_for(8s);  // B notices its new address and announces it into the cut
  heal();
  const auto healed = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point announced{};
  ASSERT_TRUE(eventually([&] { return lists(*a_, p_.b_device, new_ip + ":"); }, 150s, 100ms)) << "B's new address never announced\nA lists: " << base::json::dump_compact(a_->invoke("scan_lan").value_or(Json()))
      << "\nB lists: " << base::json::dump_compact(b_->invoke("scan_lan").value_or(Json()));
  announced = std::chrono::steady_clock::now();
  ASSERT_TRUE(together(60s)) << "not back at the new address\n" << statuses();
  std::cerr << "moved during the cut: announced " << ms_since(healed) - ms_since(announced) << " ms after the heal, back "
            << ms_since(announced) << " ms after the announcement\n";
  EXPECT_EQ(text(sessions_in(*a_, "authenticated")[0], "remoteAddress").rfind(new_ip + ":", 0), 0u) << statuses();
}

// Both place each other. The computer whose session is kept in a tie-break (it dialled) sleeps
// past the heartbeat's silence limit; on its wake its dead session gives way to the other's fresh
// one instead of turning it away.
TEST_F(PlacedComputers, TheTieBreakWinnerWakingFromASleepTakesTheFreshSession) {
  ASSERT_NO_FATAL_FAILURE(pair_and_place());
  Json slot{{"id", p_.a_device}, {"name", "Alpha"}, {"platform", "linux"}, {"deviceId", p_.a_device}, {"discoveryId", p_.a_discovery}};
  ASSERT_TRUE(b_->invoke("save_placements", Json{{"placements", Json{{"slots", Json{{"left", Json::array({slot})}}}}}}));
  ASSERT_TRUE(together(20s)) << statuses();
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(together(20s)) << statuses();
    const bool a_wins = text(sessions_in(*a_, "authenticated")[0], "direction") == "outgoing";
    NetnsHost& winner = a_wins ? *a_ : *b_;
    NetnsHost& other = a_wins ? *b_ : *a_;
    const size_t seen = winner.app_log().size();
    winner.process().signal(SIGSTOP);
    const bool dropped = eventually([&] { return sessions_in(other, "authenticated").empty(); }, 30s, 200ms);
    std::this_thread::sleep_for(std::chrono::seconds(10 + 10 * round));
    winner.process().signal(SIGCONT);
    ASSERT_TRUE(dropped) << "the other side kept its session with the sleeper";
    const auto woke = std::chrono::steady_clock::now();
    ASSERT_TRUE(together(60s)) << "not back after the winner woke\n" << statuses();
    const std::string log = winner.app_log().substr(seen);
    size_t turned_away = 0;
    for (size_t at = log.find("reason=keep_local_outgoing"); at != std::string::npos; at = log.find("reason=keep_local_outgoing", at + 1))
      ++turned_away;
    std::cerr << "tie-break winner asleep: back " << ms_since(woke) << " ms after the wake, " << turned_away
              << " fresh sessions turned away\n";
  }
}

}  // namespace
