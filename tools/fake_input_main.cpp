// danvelo-fake-input: plays "physical" input on a virtual display.
//   danvelo-fake-input [--display :N] COMMAND...
//   key CODE press|release|tap   button N press|release|click   move DX DY   wheel CLICKS   hwheel CLICKS
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/fake_input.h"

namespace {

int usage() {
  std::fputs("usage: danvelo-fake-input [--display :N] (key CODE press|release|tap | button N press|release|click |"
             " move DX DY | wheel CLICKS | hwheel CLICKS)...\n",
             stderr);
  return 2;
}

bool number(const std::string& s, long& out) {
  char* end = nullptr;
  out = std::strtol(s.c_str(), &end, 10);
  return !s.empty() && end && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string display;
  size_t i = 0;
  if (args.size() >= 2 && args[0] == "--display") {
    display = args[1];
    i = 2;
  }
  if (i >= args.size()) return usage();
  auto input = danvelo::tools::PhysicalInput::open(display);
  if (!input) {
    std::fprintf(stderr, "danvelo-fake-input: %s\n", input.error().c_str());
    return 1;
  }
  auto& in = **input;
  while (i < args.size()) {
    const std::string& cmd = args[i];
    long a = 0, b = 0;
    bool ok = false;
    if ((cmd == "key" || cmd == "button") && i + 2 < args.size() && number(args[i + 1], a) && a > 0 && a < 256) {
      const std::string& how = args[i + 2];
      auto send = [&](bool press) { return cmd == "key" ? in.key(static_cast<unsigned>(a), press) : in.button(static_cast<unsigned>(a), press); };
      if (how == "press") ok = send(true);
      else if (how == "release") ok = send(false);
      else if (how == "tap" || how == "click") ok = send(true) && send(false);
      else return usage();
      i += 3;
    } else if (cmd == "move" && i + 2 < args.size() && number(args[i + 1], a) && number(args[i + 2], b)) {
      ok = in.move(static_cast<int>(a), static_cast<int>(b));
      i += 3;
    } else if ((cmd == "wheel" || cmd == "hwheel") && i + 1 < args.size() && number(args[i + 1], a) && a != 0 && a > -1000 && a < 1000) {
      ok = in.wheel(static_cast<int>(a), cmd == "hwheel");
      i += 2;
    } else {
      return usage();
    }
    if (!ok) {
      std::fprintf(stderr, "danvelo-fake-input: the X server refused %s\n", cmd.c_str());
      return 1;
    }
  }
  in.sync();
  return 0;
}
