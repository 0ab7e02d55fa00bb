// What a new session carries: computers with sync on, each a sim clipboard with an echo state of its
// own, joined by sessions that a tick of the watcher stands for (what one detects, the others write).
#include <initializer_list>
#include <string>
#include <variant>

#include <gtest/gtest.h>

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
  platform::sim::SimClipboard clipboard;
  EchoState state;

  explicit Computer(bool numbered) {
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
  // A session to this computer became live.
  void session_live() { reset_clipboard_echo_state(state); }
  // One tick of the watcher with sessions to `peers` (none: a session that no longer reaches its
  // peer): what is detected here is written on each of them.
  void tick(std::initializer_list<Computer*> peers = {}) {
    auto change = poll_local_clipboard(clipboard, state);
    for (Computer* peer : peers) {
      if (auto* t = std::get_if<TextChange>(&change)) (void)apply_remote_text(peer->clipboard, t->text, peer->state);
      if (auto* i = std::get_if<ImageChange>(&change)) (void)apply_remote_image(peer->clipboard, i->png, peer->state);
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
        Computer a(numbered), b(numbered);
        a.session_live();
        b.session_live();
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
        if (row.into_dead_session) a.tick();
        // A new session.
        a.session_live();
        b.session_live();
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

// A's text reached B; when B's session with C is replaced, B does not pass A's text on to C as its
// own; what B's user copies next goes to both.
TEST(ClipboardNewSession, APeersContentIsNotPassedOnAsOwn) {
  for (bool numbered : {true, false}) {
    SCOPED_TRACE(numbered ? "sequence numbers" : "no sequence numbers");
    Computer a(numbered), b(numbered), c(numbered);
    for (auto* x : {&a, &b, &c}) x->session_live();
    a.copy(std::string("from a"));
    a.tick({&b});
    ASSERT_EQ(b.holds(), describe(std::string("from a")));
    b.session_live();
    c.session_live();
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
