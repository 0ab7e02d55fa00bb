#pragma once
// The one reconnection rule for placed, trusted computers. Every step looks at each computer as
// it stands now and says which to dial, and where: a computer that is placed, trusted and not
// disconnected by the user is dialled for as long as it stays so, with no cap on the number of
// attempts, at the addresses where it last proved itself (newest first) and at every address an
// announcement gives now for its device id, until one of them authenticates as that device.
// Announcements only add candidates: a computer that is not announced is still dialled at its
// proven addresses, and which device a session is is decided by its identity proof alone.
// Attempts that end without a session are spaced by a backoff that doubles from 1 s up to 5 s;
// the backoff is reset whenever the computer authenticates. An address announced anew (the
// network is back, the computer woke up or moved) brings the dial forward, at once, also past an
// attempt still waiting at the old addresses, but at most once per backoff step, so announcements
// that flap cannot void the backoff. Anything else heard from the computer while no attempt runs
// (a datagram from one of its addresses: its old session or its own attempt after a wake) brings
// the waiting dial forward likewise. An explicit request dials at once. A permanent end
// (untrusted, revoked, refused for good, a session the other side ended on purpose) stops the
// dials until the computer authenticates again or is asked for explicitly.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"

namespace danvelo::transport {

inline constexpr std::chrono::milliseconds kReconnectFirstBackoff{1'000};
inline constexpr std::chrono::milliseconds kReconnectMaxBackoff{5'000};
// Candidates of one dial: the proven addresses first, then the announced ones.
inline constexpr size_t kMaxDialCandidates = 8;

// The wait after the n-th attempt in a row that ended without a session (n >= 1).
std::chrono::milliseconds reconnect_backoff(uint32_t failures);

// One computer as the rule sees it at a step.
struct ReconnectView {
  std::string device_id;
  bool wanted = false;         // placed, trusted and not disconnected by the user
  bool authenticated = false;  // a session with it is authenticated (either direction)
  bool attempt_running = false;  // a session with it is connecting or authenticating
  // Its last session ended for good: untrusted, revoked, a deliberate disconnect on either side,
  // an error that is never retried.
  bool permanent_failure = false;
  // Where it last proved itself, newest first.
  std::vector<std::string> proven;
  // Every address the announcements naming its device id give now (none while none does).
  std::vector<std::string> announced;
  // Something arrived from one of its addresses since the last step that no session took.
  bool heard = false;
};

// One dial: the device and the addresses to try, proven ones first.
struct ReconnectDial {
  std::string device_id;
  std::vector<std::string> addresses;
  bool operator==(const ReconnectDial&) const = default;
};

struct ReconnectActions {
  std::vector<ReconnectDial> dial;  // start an attempt now
  // An attempt is under way but the computer was announced at a new address: the attempt starts
  // afresh at once with these addresses.
  std::vector<ReconnectDial> redial;
};

// The proven addresses, then the announced ones, without repeats, at most kMaxDialCandidates, and
// of those the ones announced anew (`fresh`: the computer moved or came back there) first, of
// these the ones not `tried` since it was last connected before the ones that were (an old
// address kept beside the new one). When more are announced than fit, the announced ones taken
// start at `offset` (modulo their number), so that successive dials go through all of them in turn.
std::vector<std::string> dial_candidates(const ReconnectView& view, size_t offset = 0, const std::vector<std::string>& fresh = {},
                                         const std::vector<std::string>& tried = {});

class ReconnectRule {
 public:
  // What to do now. Computers missing from `views` are forgotten.
  ReconnectActions step(std::span<const ReconnectView> views, base::Instant now);
  // Flash Connect: the next step dials the computer whatever its backoff or failure.
  void dial_now(const std::string& device_id);
  // A dial the last step asked for could not start (no attempt was made): it counts as an
  // attempt that ended without a session.
  void dial_refused(const std::string& device_id, base::Instant now);
  // When a step next dials a computer it knows by its backoff alone; none: only on a change.
  std::optional<base::Instant> next_due() const;
  // Attempts in a row that ended without a session (0 for an unknown computer).
  uint32_t failures(const std::string& device_id) const;

 private:
  struct Record {
    uint32_t failures = 0;
    std::optional<base::Instant> due;  // none: dial at the next step that may
    std::vector<std::string> announced;  // at the last step
    std::optional<base::Instant> brought_forward;  // the last dial an announcement or a hearing brought forward
    size_t offset = 0;  // where the next dial starts in an announced list too long for one
    std::vector<std::string> tried;  // addresses dialled since it was last connected (the newest few)
    bool running = false;  // an attempt was under way at the last step
    bool asked = false;    // dial at the next step that may, past a permanent end or the backoff
    bool waiting = false;  // only the backoff held it back at the last step: it dials once due
  };
  std::map<std::string, Record> records_;
};

}  // namespace danvelo::transport
