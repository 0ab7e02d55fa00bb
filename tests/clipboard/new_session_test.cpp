// The clipboard rule across sessions: computers with sync on, each a sim clipboard with an echo
// state of its own and its fingerprints file, joined by sessions whose frames travel in order and
// may stay in flight. A tick of a computer's watcher detects, then queues for each peer what
// take_offers gives and a heartbeat after it; the peer writes offers as its dispatcher does and
// answers the heartbeat, whose answer calls offer_arrived back home. A text goes on the control
// stream before its heartbeat; an image on a stream of its own, its heartbeat once it was sent
// whole, so the answer may come home before the peer has read the picture.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "clipboard/apply.h"
#include "clipboard/clipboard_sync.h"
#include "clipboard/detection.h"
#include "platform/png_codec.h"
#include "platform/sim/sim_clipboard.h"
#include "support/temp_dir.h"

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

// "#n" is a 4x4 image of n, any other word a text.
Content content(const std::string& word) {
  if (word.starts_with('#')) return solid(4, 4, static_cast<uint8_t>(std::stoi(word.substr(1))));
  return word;
}

struct Frame {
  std::shared_ptr<const OfferContent> offer;  // an offer, else a heartbeat or its answer
  std::function<void()> answered;             // a heartbeat's; run at home when its answer arrives
  bool answer = false;
};

struct Computer {
  std::string name;
  platform::sim::SimClipboard clipboard;
  std::unique_ptr<EchoState> state;
  std::filesystem::path peers_file;
  std::map<std::string, std::shared_ptr<int>> sessions;  // by peer: the connection to it
  std::map<std::string, std::deque<Frame>> out;          // by peer: frames in flight to it, in the order sent
  bool cut = false;                                      // its frames are lost on the way

  Computer(std::string device, bool numbered, const danvelo::testing::TempDir& dir) : name(std::move(device)), peers_file(dir / (name + ".json")) {
    clipboard.set_sequence_always_zero(!numbered);
    start();
  }
  // The program starts: a fresh echo state with what the fingerprints file keeps.
  void start() {
    state = std::make_unique<EchoState>();
    state->sync_enabled.store(true);
    restore_clipboard_peers(*state, peers_file);
    sessions.clear();
    out.clear();
  }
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
  void session_live(const Computer& peer) {
    sessions[peer.name] = std::make_shared<int>();
    out[peer.name].clear();  // the old session's frames are lost
    reset_clipboard_echo_state(*state, peer.name);
  }
  void set_sync(bool on) {
    state->sync_enabled.store(on);
    if (on) forget_local_detections(*state);
  }
  // One tick of the watcher: what goes to each linked peer is queued, not yet delivered.
  void tick(const std::vector<Computer*>& peers) {
    (void)poll_local_clipboard(clipboard, *state);
    offer(peers);
  }
  // The second half of a tick: the offers after the look.
  void offer(const std::vector<Computer*>& peers) {
    for (Computer* peer : peers) {
      for (const auto& offer : take_offers(*state, peer->name, sessions[peer->name])) {
        out[peer->name].push_back(Frame{offer, {}});
        out[peer->name].push_back(Frame{nullptr, [s = state.get(), device = peer->name, key = offer->key] { offer_arrived(*s, device, key); }});
      }
    }
  }
  // As a computer that forgets its echo state on every new session does then: it offers what it
  // holds, whatever it is.
  void offer_held(const Computer& peer) {
    auto offer = std::make_shared<OfferContent>();
    if (auto t = clipboard.text()) {
      offer->key = ContentKey{false, text_fingerprint(*t)};
      offer->text = *t;
    } else if (auto i = clipboard.image()) {
      offer->key = ContentKey{true, image_fingerprint(i->width, i->height, i->rgba)};
      offer->png = std::make_shared<const std::vector<uint8_t>>(*platform::encode_png_rgba(*i));
    } else {
      return;
    }
    out[peer.name].push_back(Frame{offer, {}});
  }
};

// Whether a picture is read before the answer to the heartbeat sent after it comes home, or after.
enum class Pictures { BeforeAnswers, AfterAnswers };

// The frames from `from` to `to` arrive in order (or are lost on a cut link); pictures only when
// `pictures`, else they stay in flight.
void deliver_frames(Computer& from, Computer& to, bool pictures) {
  auto& queue = from.out[to.name];
  if (from.cut) queue.clear();
  std::deque<Frame> in_flight;
  while (!queue.empty()) {
    Frame frame = std::move(queue.front());
    queue.pop_front();
    if (frame.answer) {
      frame.answered();
    } else if (frame.offer && frame.offer->key.image && !pictures) {
      in_flight.push_back(std::move(frame));
    } else if (frame.offer) {
      if (!to.state->sync_enabled.load()) continue;
      if (frame.offer->key.image) {
        (void)apply_remote_image(to.clipboard, *frame.offer->png, *to.state, from.name);
      } else {
        (void)apply_remote_text(to.clipboard, frame.offer->text, *to.state, from.name);
      }
    } else {
      to.out[from.name].push_back(Frame{nullptr, std::move(frame.answered), true});
    }
  }
  queue = std::move(in_flight);
}

// What is in flight from `from` to `to` arrives; with AfterAnswers, the control stream's frames
// first and the answers `to` gives go home, then the pictures.
void deliver(Computer& from, Computer& to, Pictures order = Pictures::BeforeAnswers) {
  if (order == Pictures::AfterAnswers) {
    deliver_frames(from, to, false);
    deliver_frames(to, from, false);
  }
  deliver_frames(from, to, true);
}

// `self`'s watcher ticks; its look is held right after its first read of the clipboard while the
// frames in flight to it arrive on another thread, until they have been handled or wait for the
// look; then the look ends, and so does the tick.
void look_racing_offers(Computer& self, const std::vector<Computer*>& peers, Pictures order) {
  std::mutex mutex;
  std::condition_variable changed;
  bool parked = false, go = false, delivered = false;
  self.clipboard.set_read_hook([&] {
    std::unique_lock lock(mutex);
    if (parked) return;
    parked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return go; });
  });
  std::thread look([&] { (void)poll_local_clipboard(self.clipboard, *self.state); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return parked; });
  }
  std::thread arrive([&] {
    for (Computer* peer : peers) deliver(*peer, self, order);
    std::lock_guard lock(mutex);
    delivered = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    while (!changed.wait_for(lock, std::chrono::milliseconds(1), [&] { return delivered || self.state->look_waiters.load() > 0; })) {
    }
    go = true;
    changed.notify_all();
  }
  look.join();
  arrive.join();
  self.clipboard.set_read_hook(nullptr);
  self.offer(peers);
}

// Computers A, B and, when `three`, C (linked to A only). Steps: "A=word" A's user
// copies; "A>" A's watcher ticks and its frames arrive and are answered; "A>~" it ticks and the
// frames stay in flight; "~" whatever is in flight arrives, A's first; "A>x" it ticks into a
// session that no longer reaches anyone; "live" new sessions everywhere; "B!" B restarts (its
// sessions end; the clipboard keeps what it held); "B-off", "B-on" B's user sets the switch;
// "B<" B offers A what it holds, as a computer that forgets its echo state does on a new session;
// "+" 15 s pass; "A|" the link loses A's frames from now on, until "live"; "B?" B's watcher
// ticks, and while its look is held right after it read the clipboard, what is in flight to B
// arrives (as at a start, when the first look races the first offer of a peer).
// Afterwards all watchers tick a few more times in either order. What each ends with.
std::vector<std::string> run_script(const std::string& script, bool three, bool numbered, Pictures order) {
  // An outage lasts longer than the quiet time after a peer's image.
  base::ManualClock clock;
  set_clipboard_clock_for_test(&clock);
  danvelo::testing::TempDir dir;
  Computer a("kv-a", numbered, dir), b("kv-b", numbered, dir), c("kv-c", numbered, dir);
  std::vector<std::pair<Computer*, Computer*>> links{{&a, &b}};
  if (three) links.emplace_back(&a, &c);
  auto linked = [&](Computer& x) {
    std::vector<Computer*> peers;
    for (auto [p, q] : links) {
      if (p == &x) peers.push_back(q);
      if (q == &x) peers.push_back(p);
    }
    return peers;
  };
  auto all_live = [&] {
    for (Computer* x : {&a, &b, &c}) x->cut = false;
    for (auto [p, q] : links) {
      p->session_live(*q);
      q->session_live(*p);
    }
  };
  auto settle = [&] {
    for (int round = 0; round < 4; ++round)
      for (auto [p, q] : links) {
        deliver(*p, *q, order);
        deliver(*q, *p, order);
      }
  };
  all_live();
  std::istringstream steps(script);
  for (std::string step; steps >> step;) {
    if (step == "live") {
      clock.advance(std::chrono::seconds(15));
      all_live();
      continue;
    }
    if (step == "+") {
      clock.advance(std::chrono::seconds(15));
      continue;
    }
    if (step == "~") {
      settle();
      continue;
    }
    Computer& self = step[0] == 'A' ? a : step[0] == 'B' ? b : c;
    const std::string rest = step.substr(1);
    if (rest.starts_with('=')) {
      self.copy(content(rest.substr(1)));
    } else if (rest == ">" || rest == ">~" || rest == ">x") {
      self.tick(linked(self));
      for (Computer* peer : linked(self)) {
        if (rest == ">x") self.out[peer->name].clear();
        if (rest != ">") continue;
        deliver(self, *peer, order);
        deliver(*peer, self, order);
      }
    } else if (rest == "|") {
      self.cut = true;
    } else if (rest == "?") {
      look_racing_offers(self, linked(self), order);
    } else if (rest == "!") {
      clock.advance(std::chrono::seconds(15));
      self.start();
      for (Computer* peer : linked(self)) peer->out[self.name].clear();
    } else if (rest == "<") {
      self.offer_held(a);
    } else if (rest == "-on" || rest == "-off") {
      self.set_sync(rest == "-on");
    } else {
      ADD_FAILURE() << "unknown step " << step;
    }
  }
  settle();
  for (int i = 0; i < 2; ++i) {
    for (Computer* x : {&a, &b, &c, &b, &a}) {
      if (x == &c && !three) continue;
      x->tick(linked(*x));
      settle();
    }
  }
  set_clipboard_clock_for_test(nullptr);
  std::vector<std::string> held{a.holds(), b.holds()};
  if (three) held.push_back(c.holds());
  return held;
}

// Who copied what and when, links that drop while an old session still looks live, restarts,
// three computers in a row, a peer that re-offers what it received: the newest copy is what every
// computer ends with; when both users copied while apart, each ends with the other's copy.
// Each row runs with and without sequence numbers, and with each picture read before or after the
// answer to the heartbeat sent after it comes home.
TEST(ClipboardRule, EveryComputerEndsWithTheNewestCopy) {
  struct Row {
    const char* name;
    const char* script;
    std::vector<const char*> ends_with;  // A, B (, C)
  };
  const Row rows[] = {
      {"A copied; B copies during an outage; A looks first", "A=before A> B> B=duringB live A> B>", {"duringB", "duringB"}},
      {"the same, B looks first", "A=before A> B> B=duringB live B> A>", {"duringB", "duringB"}},
      {"B's image during an outage, A looks first", "A=#1 A> B> B=#2 live A> B>", {"#2", "#2"}},
      {"A's copy went into the dead session; A looks first", "A=before A> B> A=during A>x live A> B>", {"during", "during"}},
      {"A's copy went into the dead session; B looks first", "A=before A> B> A=during A>x live B> A>", {"during", "during"}},
      // Finding 1: B's copy went out over the old session, which no longer reached A.
      {"B's copy went into the dead session; A looks first", "A=before A> B> B=duringB B>x live A> B>", {"duringB", "duringB"}},
      {"B's copy went into the dead session; B looks first", "A=before A> B> B=duringB B>x live B> A>", {"duringB", "duringB"}},
      {"B's image went into the dead session", "A=#1 A> B> + B=#2 B>x live A> B>", {"#2", "#2"}},
      {"an image, then text into the dead session", "A=#1 A> B> A=during A>x live A> B>", {"during", "during"}},
      {"text, then an image copied with no session", "A=before A> B> A=#7 live B> A>", {"#7", "#7"}},
      // Finding 2: copying again what A last sent, after B sent something since.
      {"A copies again what it sent, after B's copy", "A=X A> live B=Z B> A=X A>", {"X", "X"}},
      {"the same within one session", "A=X A> B=Z B> A=X A>", {"X", "X"}},
      {"B copies again what it received", "A=before A> B=before B> A=during live A> B>", {"during", "during"}},
      // Finding 3: a restart between copies.
      {"B restarts and copies before the session is back", "A=X A> B! B=Y live A> B>", {"Y", "Y"}},
      {"the same, B looks first", "A=X A> B! B=Y live B> A>", {"Y", "Y"}},
      {"A restarts and copies before the session is back", "B=X B> A! A=Y live B> A>", {"Y", "Y"}},
      {"B restarts with nothing new", "A=X A> B! live B> A>", {"X", "X"}},
      {"B restarts, A copies meanwhile", "A=X A> B! A=Y live B> A>", {"Y", "Y"}},
      // Both copied while apart: a swap, neither lost.
      {"both copy while apart, A looks first", "A=before A> B> A=fromA B=fromB live A> B>", {"fromB", "fromA"}},
      {"both copy while apart, B looks first", "A=before A> B> A=fromA B=fromB live B> A>", {"fromB", "fromA"}},
      {"both copy while apart, the offers cross", "A=before A> B> A=fromA B=fromB live A>~ B>~ ~", {"fromB", "fromA"}},
      {"both copy images while apart", "A=#1 A> B> A=#2 B=#3 live A> B>", {"#3", "#2"}},
      {"A copies text and B an image while apart", "A=before A> B> A=fromA B=#3 live A> B>", {"#3", "fromA"}},
      {"A's copy into the dead session, B copies while apart", "A=before A> B> A=during A>x B=duringB live A> B>", {"duringB", "during"}},
      {"both copy in one session, the offers cross", "A=before A> B> A=fromA B=fromB A>~ B>~ ~", {"fromB", "fromA"}},
      // The switch.
      {"B turns sync off, A copies, B turns it on", "A=first A> B> B-off A=second A> B-on B> A>", {"second", "first"}},
      {"B sets the switch on while it is on, then an outage", "A=first A> B> B-on B> A=second A>x live B> A>", {"second", "second"}},
      {"B copies while its switch is off", "A=first A> B> B-off B=mine B-on B> A>", {"mine", "mine"}},
      {"a new session with nothing new", "A=before A> B> live B> A>", {"before", "before"}},
      // Finding 5: a peer that re-offers on a new session what it last received from A.
      {"a forgetful peer echoes A's older text", "A=X A> A=Y live B< A>", {"Y", "Y"}},
      {"a forgetful peer echoes A's older text after A offered", "A=X A> A=Y live A>~ B< ~", {"Y", "Y"}},
      {"a forgetful peer echoes A's older image", "A=#1 A> A=#2 live B< A>", {"#2", "#2"}},
      {"a forgetful peer re-offers what A still holds", "A=X A> live B< A>", {"X", "X"}},
      // A copy again after a lost answer is a new local change, newer than what came before it.
      {"A copies X again after its answer to B's copy was lost, A looks first", "A=X A> A| B=Y B> A=X A> live A> B>", {"X", "X"}},
      {"the same, B looks first", "A=X A> A| B=Y B> A=X A> live B> A>", {"X", "X"}},
      {"the same, the offers cross", "A=X A> A| B=Y B> A=X A> live A>~ B>~ ~", {"X", "X"}},
      {"the same with images", "A=#1 A> A| + B=#2 B> + A=#1 A> live A> B>", {"#1", "#1"}},
      {"the same with images, the offers cross", "A=#1 A> A| + B=#2 B> + A=#1 A> live A>~ B>~ ~", {"#1", "#1"}},
      {"the same with images, B looks first", "A=#1 A> A| + B=#2 B> + A=#1 A> live B> A>", {"#1", "#1"}},
      {"the same with images, B's offer goes first and they cross", "A=#1 A> A| + B=#2 B> + A=#1 A> live B>~ A>~ ~", {"#1", "#1"}},
      {"the same after B's image came in", "A=X A> A| B=#2 B> + A=X A> live A>~ B>~ ~", {"X", "X"}},
      {"the same after B's image came in, B looks first", "A=X A> A| B=#2 B> + A=X A> live B> A>", {"X", "X"}},
      {"A copies its image again after B's text came in", "A=#1 A> A| + B=Y B> A=#1 A> live A>~ B>~ ~", {"#1", "#1"}},
      {"B copies its image again after its answer to A's image was lost", "B=#2 B> B| + A=#1 A> + B=#2 B> live A>~ B>~ ~", {"#2", "#2"}},
      {"B copies Y again after its answer to A's copy was lost", "B=Y B> B| A=X A> B=Y B> live A> B>", {"Y", "Y"}},
      {"the same, the offers cross", "B=Y B> B| A=X A> B=Y B> live A>~ B>~ ~", {"Y", "Y"}},
      {"A copies a new text after its answer was lost", "A=X A> A| B=Y B> A=W A> live A> B>", {"W", "W"}},
      {"the same, the offers cross", "A=X A> A| B=Y B> A=W A> live A>~ B>~ ~", {"W", "W"}},
      {"A copies a new image after its answer was lost", "A=#1 A> A| + B=#2 B> + A=#3 A> live A> B>", {"#3", "#3"}},
      {"the same, the offers cross", "A=#1 A> A| + B=#2 B> + A=#3 A> live A>~ B>~ ~", {"#3", "#3"}},
      {"B's answer to A's copy is lost, then B copies", "B| A=K A> B=Z B> live A> B>", {"Z", "Z"}},
      {"the same, the offers cross", "B| A=K A> B=Z B> live A>~ B>~ ~", {"Z", "Z"}},
      {"the same, B looks first", "B| A=K A> B=Z B> live B> A>", {"Z", "Z"}},
      {"B's answer to A's image is lost, then B copies an image", "B| A=#5 A> + B=#6 B> live A> B>", {"#6", "#6"}},
      {"the same, the offers cross", "B| A=#5 A> + B=#6 B> live A>~ B>~ ~", {"#6", "#6"}},
      {"an offer crosses the answer to the one before", "A=X A>~ A=W A>~ ~", {"W", "W"}},
      {"an image crosses the answer to the one before", "A=#1 A>~ + A=#3 A>~ ~", {"#3", "#3"}},
      {"an image crosses the answer to the text before", "A=X A>~ + A=#3 A>~ ~", {"#3", "#3"}},
      // Copying again what was copied before something of the other kind.
      {"A copies a text, an image, the text again", "A=X A> A=#1 A> A=X A>", {"X", "X"}},
      {"A copies an image, a text, the image again", "A=#1 A> A=X A> A=#1 A>", {"#1", "#1"}},
      // The first look after a start races the first offer of a peer.
      {"both copy before the start, A's offer arrives during B's first look", "A=fromA B=fromB A>~ B?", {"fromB", "fromA"}},
      {"B restarts with a copy made while stopped, A offers at once", "A=X B| A> B! B=Y live A>~ B?", {"Y", "Y"}},
      {"A restarts with a copy made while stopped, B offers at once", "B=X A| B> A! A=Y live B>~ A?", {"Y", "Y"}},
      {"B restarts, A offers an image at once", "A=#1 B| A> B! B=#2 live A>~ B?", {"#2", "#2"}},
      // Finding 4: A in the middle.
      {"C's copy reaches B through A", "C=fromC C> A>", {"fromC", "fromC", "fromC"}},
      {"B's copy reaches C through A", "B=fromB B> A>", {"fromB", "fromB", "fromB"}},
      {"C's image reaches B through A", "C=#4 C> A>", {"#4", "#4", "#4"}},
      {"C copies while A and B are apart", "A=before A> C=fromC C> A>x live B> A>", {"fromC", "fromC", "fromC"}},
  };
  for (const auto& row : rows)
    for (bool numbered : {true, false})
      for (Pictures order : {Pictures::BeforeAnswers, Pictures::AfterAnswers}) {
        SCOPED_TRACE(::testing::Message() << row.name << " [" << row.script << "]" << (numbered ? ", sequence numbers" : ", no sequence numbers")
                                          << (order == Pictures::AfterAnswers ? ", pictures after answers" : ""));
        auto held = run_script(row.script, row.ends_with.size() == 3, numbered, order);
        ASSERT_EQ(held.size(), row.ends_with.size());
        for (size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i], describe(content(row.ends_with[i]))) << "computer " << char('A' + i);
      }
}

}  // namespace
