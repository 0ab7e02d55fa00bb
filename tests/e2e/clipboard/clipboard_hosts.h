#pragma once
// What the clipboard tests do on a host: the switch, the watcher's test hold, xclip as the user's
// other programs on the host's display, and counts of log events.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/netns_host.h"

namespace danvelo::testing {

inline void set_sync(const NetnsHost& h, bool on) {
  auto r = h.invoke("set_clipboard_sync", Json{{"enabled", on}});
  ASSERT_TRUE(r) << h.netns() << ": " << r.error();
}

// While held, the host's watcher ticks without looking or offering.
inline void hold_watcher(const NetnsHost& h, bool held) {
  auto r = h.post("/test/clipboard-watcher", Json{{"held", held}});
  ASSERT_TRUE(r) << h.netns() << ": " << r.error();
}

// A shell command on `host`'s display, in its namespace: its standard output, or none when it
// failed or did not end within 10 s.
inline std::optional<std::string> on_display(const NetnsHost& host, const std::string& command) {
  auto out = host.data_dir() / "xclip.out";
  NetnsProcess p(host.netns(), {"sh", "-c", command}, {"DISPLAY=" + host.display()}, out, host.data_dir() / "xclip.err");
  if (!p.wait_exit(std::chrono::seconds(10)) || !WIFEXITED(p.exit_status()) || WEXITSTATUS(p.exit_status()) != 0) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The user copies `word` in another program on `host`.
inline bool copy(const NetnsHost& host, const std::string& word) {
  return on_display(host, "printf %s " + word + " | xclip -selection clipboard -i").has_value();
}

inline std::string clipboard(const NetnsHost& host) { return on_display(host, "xclip -selection clipboard -o").value_or("(nothing)"); }

// How often `event` is in `host`'s log so far (every start on its data folder).
inline size_t count_events(const NetnsHost& host, const std::string& event) {
  const std::string log = host.app_log();
  size_t n = 0;
  for (size_t at = log.find(event); at != std::string::npos; at = log.find(event, at + 1)) ++n;
  return n;
}

// How often `host`'s watcher has found a local text so far.
inline size_t detections(const NetnsHost& host) { return count_events(host, "event=clipboard_local_text_detected"); }

}  // namespace danvelo::testing
