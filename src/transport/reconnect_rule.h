#pragma once
// The one reconnection rule for placed, trusted computers. Every step looks at each computer as
// it stands now and says which to dial: a computer that is placed, trusted and not disconnected
// by the user is dialled for as long as it stays so, with no cap on the number of attempts.
// Attempts that end without a session are spaced by a backoff that doubles from 1 s up to 30 s;
// the backoff is reset whenever the computer authenticates; a new or changed announcement of it
// (the network is back, the computer woke up) and an explicit request dial at once. A permanent
// end (untrusted, revoked, refused for good, a session the other side ended on purpose) stops the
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
inline constexpr std::chrono::milliseconds kReconnectMaxBackoff{30'000};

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
  // What it announces now (its addresses, in one text); none while it is not announced.
  std::optional<std::string> announcement;
};

struct ReconnectActions {
  std::vector<std::string> dial;  // start an attempt now
  // An attempt is under way but the computer was announced anew (the network is back): the
  // attempt waiting out its handshake starts afresh at once.
  std::vector<std::string> redial;
};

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
    std::optional<std::string> announcement;
    bool running = false;  // an attempt was under way at the last step
    bool asked = false;    // dial at the next step that may, past a permanent end or the backoff
    bool waiting = false;  // only the backoff held it back at the last step: it dials once due
  };
  std::map<std::string, Record> records_;
};

}  // namespace danvelo::transport
