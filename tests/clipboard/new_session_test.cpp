// What a new session carries: computers with sync on, each a sim clipboard with an echo state of its
// own, joined by sessions that a tick of the watcher stands for (what one offers, the others write,
// each recorded under the other's device name, as the watcher and the dispatcher do).
#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "clipboard/apply.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/detection.h"
#include "platform/sim/sim_clipboard.h"

namespace {

using namespace danvelo;
using namespace danvelo::clipboard;
using platform::RgbaImage;

RgbaImage solid(uint32_t w, uint32_t h, uint8_t fill) { return RgbaImage{w, h, std::vector<uint8_t>(size_t{w} * h * 4, fill)}; }

using Content = std::variant<std::string, RgbaImage>;

std::string describe(const Content& c) {
  if (auto* t = std::get_if<std::string>(&c)) return "text \"" + *t + "\"";
  auto& i = std::get<RgbaImage>(c);
  return "image " + std::to_string(i.width) + "x" + std::to_string(i.height) + " of " + std::to_string(i.rgba.empty() ? 0 : i.rgba[0]);
}

struct Computer {
  std::string name;
  platform::sim::SimClipboard clipboard;
  EchoState state;
  std::map<std::string, std::shared_ptr<int>> sessions;  // by peer: the connection this computer sends on

  Computer(std::string device, bool numbered) : name(std::move(device)) {
    state.sync_enabled.store(true);
    clipboard.set_sequence_always_zero(!numbered);
  }
  // The user copies `c` in another program.
  void copy(const Content& c) {
    if (auto* t = std::get_if<std::string>(&c)) {
      clipboard.copy_text(*t);
    } else {
      clipboard.copy_image(std::get<RgbaImage>(c));
    }
  }
  std::string holds() const {
    if (auto t = clipboard.text()) return describe(*t);
    if (auto i = clipboard.image()) return describe(*i);
    return "nothing";
  }
  // A new session to `peer` became live.
  void session_live(const Computer& peer) {
    sessions[peer.name] = std::make_shared<int>();
    reset_clipboard_echo_state(state, peer.name);
  }
  // The user sets the switch, as the command does to the process's echo state.
  void set_sync(bool on) {
    state.sync_enabled.store(on);
    if (on) forget_local_detections(state);
  }
  // One tick of the watcher with sessions to `peers`; `reaching` false: sessions that still look
  // live but no longer reach their peers. A peer with sync off drops what arrives.
  void tick(std::initializer_list<Computer*> peers = {}, bool reaching = true) {
    auto change = next_local_offer(clipboard, state);
    auto key = change_key(change);
    if (!key) return;
    for (Computer* peer : peers) {
      if (!offer_needed(state, peer->name, sessions[peer->name], *key)) continue;
      if (!reaching || !peer->state.sync_enabled.load()) continue;
      if (auto* t = std::get_if<TextChange>(&change)) (void)apply_remote_text(peer->clipboard, t->text, peer->state, name);
      if (auto* i = std::get_if<ImageChange>(&change)) (void)apply_remote_image(peer->clipboard, i->png, peer->state, name);
    }
  }
};

// A copies something and B writes it; the link fails for longer than the session survives; A
// copies something newer, either with no session at all or into the old session while it still
// looks live but reaches nobody; the link returns and a new session becomes live on both sides,
// which then tick in either order. Both end with A's newest copy, and no tick afterwards changes
// that.
TEST(ClipboardNewSession, CarriesOnlyWhatWasCopiedLocallySinceThePeersContent) {
  struct Row {
    const char* name;
    Content before, during;
    bool into_dead_session;  // A's watcher still saw the old session when "during" was copied
    bool b_recopies;         // B's user copied the text B had received once more, before the outage
  };
  const Row rows[] = {
      {"text, copied with no session", std::string("before"), std::string("during"), false, false},
      {"text, sent into the dead session", std::string("before"), std::string("during"), true, false},
      {"B copied the received text again", std::string("before"), std::string("during"), false, true},
      {"text, then an image copied with no session", std::string("before"), solid(3, 2, 7), false, false},
      {"an image, then text sent into the dead session", solid(4, 4, 1), std::string("during"), true, false},
      {"images, the newer copied with no session", solid(4, 4, 1), solid(5, 5, 2), false, false},
  };
  for (const auto& row : rows)
    for (bool numbered : {true, false})
      for (bool b_first : {true, false}) {
        SCOPED_TRACE(::testing::Message() << row.name << (numbered ? ", sequence numbers" : ", no sequence numbers")
                                          << (b_first ? ", B ticks first" : ", A ticks first"));
        Computer a("kv-a", numbered), b("kv-b", numbered);
        a.session_live(b);
        b.session_live(a);
        a.copy(row.before);
        a.tick({&b});
        b.tick({&a});
        ASSERT_EQ(b.holds(), describe(row.before));
        if (row.b_recopies) {
          b.copy(row.before);
          b.tick({&a});
        }
        // The link fails.
        a.copy(row.during);
        if (row.into_dead_session) a.tick({&b}, false);
        // A new session.
        a.session_live(b);
        b.session_live(a);
        if (b_first) {
          b.tick({&a});
          a.tick({&b});
        } else {
          a.tick({&b});
          b.tick({&a});
        }
        for (int i = 0; i < 2; ++i) {
          a.tick({&b});
          b.tick({&a});
        }
        EXPECT_EQ(a.holds(), describe(row.during));
        EXPECT_EQ(b.holds(), describe(row.during));
      }
}

// "#n" is a 4x4 image of n, any other word a text.
Content content(const std::string& word) {
  if (word.starts_with('#')) return solid(4, 4, static_cast<uint8_t>(std::stoi(word.substr(1))));
  return word;
}

// Two computers run a script, then both watchers tick a few more times in either order: what each
// holds at the end. Steps: "A=word" A's user copies; "A>" A's watcher ticks and B writes what it
// offers; "A>x" it ticks into a session that no longer reaches B; "live" a new session on both;
// "B-off", "B-on" B's user sets the switch.
std::pair<std::string, std::string> run_script(const std::string& script, bool numbered) {
  // An outage lasts longer than the quiet time after a peer's image.
  base::ManualClock clock;
  set_clipboard_clock_for_test(&clock);
  Computer a("kv-a", numbered), b("kv-b", numbered);
  a.session_live(b);
  b.session_live(a);
  std::istringstream steps(script);
  for (std::string step; steps >> step;) {
    if (step == "live") {
      clock.advance(std::chrono::seconds(15));
      a.session_live(b);
      b.session_live(a);
      continue;
    }
    Computer& self = step[0] == 'A' ? a : b;
    Computer& other = step[0] == 'A' ? b : a;
    const std::string rest = step.substr(1);
    if (rest.starts_with('=')) self.copy(content(rest.substr(1)));
    else if (rest == ">") self.tick({&other});
    else if (rest == ">x") self.tick({&other}, false);
    else if (rest == "-on" || rest == "-off") self.set_sync(rest == "-on");
    else ADD_FAILURE() << "unknown step " << step;
  }
  for (int i = 0; i < 2; ++i) {
    a.tick({&b});
    b.tick({&a});
    b.tick({&a});
    a.tick({&b});
  }
  set_clipboard_clock_for_test(nullptr);
  return {a.holds(), b.holds()};
}

// Who copied what, when, the switch, a new session: the newest copy is what both end with, and
// when both users copied while apart, each ends with the other's copy.
TEST(ClipboardNewSession, EchoStateRules) {
  struct Row {
    const char* name;
    const char* script;
    const char* a_ends_with;
    const char* b_ends_with;
  };
  const Row rows[] = {
      {"A copied; B copies during an outage; A looks first", "A=before A> B> B=duringB live A> B>", "duringB", "duringB"},
      {"the same, B looks first", "A=before A> B> B=duringB live B> A>", "duringB", "duringB"},
      {"B's image during an outage, A looks first", "A=#1 A> B> B=#2 live A> B>", "#2", "#2"},
      {"A's copy went into the dead session; A looks first", "A=before A> B> A=during A>x live A> B>", "during", "during"},
      {"both copy while apart, A looks first", "A=before A> B> A=fromA B=fromB live A> B>", "fromB", "fromA"},
      {"both copy while apart, B looks first", "A=before A> B> A=fromA B=fromB live B> A>", "fromB", "fromA"},
      {"both copy images while apart", "A=#1 A> B> A=#2 B=#3 live A> B>", "#3", "#2"},
      {"A copies text and B an image while apart", "A=before A> B> A=fromA B=#3 live A> B>", "#3", "fromA"},
      {"A's copy into the dead session, B copies while apart", "A=before A> B> A=during A>x B=duringB live A> B>", "duringB", "during"},
      {"B turns sync off, A copies, B turns it on", "A=first A> B> B-off A=second A> B-on B> A>", "second", "first"},
      {"the switch set on twice, then a new session brings what B dropped", "A=first A> B> B-off A=second A> B-on B-on live B> A>",
       "second", "second"},
      {"B sets the switch on while it is on, then an outage", "A=first A> B> B-on B> A=second A>x live B> A>", "second", "second"},
      {"B copies while its switch is off", "A=first A> B> B-off B=mine B-on B> A>", "mine", "mine"},
      {"a new session with nothing new", "A=before A> B> live B> A>", "before", "before"},
  };
  for (const auto& row : rows)
    for (bool numbered : {true, false}) {
      SCOPED_TRACE(::testing::Message() << row.name << (numbered ? ", sequence numbers" : ", no sequence numbers"));
      auto [a, b] = run_script(row.script, numbered);
      EXPECT_EQ(a, describe(content(row.a_ends_with)));
      EXPECT_EQ(b, describe(content(row.b_ends_with)));
    }
}

// A's text reached B; when B's session with C is replaced, B does not pass A's text on to C as its
// own; what B's user copies next goes to both.
TEST(ClipboardNewSession, APeersContentIsNotPassedOnAsOwn) {
  for (bool numbered : {true, false}) {
    SCOPED_TRACE(numbered ? "sequence numbers" : "no sequence numbers");
    Computer a("kv-a", numbered), b("kv-b", numbered), c("kv-c", numbered);
    a.session_live(b);
    b.session_live(a);
    b.session_live(c);
    c.session_live(b);
    a.copy(std::string("from a"));
    a.tick({&b});
    ASSERT_EQ(b.holds(), describe(std::string("from a")));
    b.session_live(c);
    c.session_live(b);
    b.tick({&a, &c});
    c.tick({&b});
    EXPECT_EQ(c.holds(), "nothing") << "B offered A's text as its own";
    b.copy(std::string("b's own"));
    b.tick({&a, &c});
    EXPECT_EQ(a.holds(), describe(std::string("b's own")));
    EXPECT_EQ(c.holds(), describe(std::string("b's own")));
  }
}

}  // namespace
