#pragma once
// The process-wide set of platform backends. The program installs the real ones at start;
// tests install sim backends and reset them afterwards.
#include <memory>

#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/process.h"

namespace danvelo::platform {

struct Platform {
  std::shared_ptr<Environment> env;
  std::shared_ptr<Process> process;
  std::shared_ptr<Folders> folders;
};

// The installed backends; the Linux ones unless a test installed others.
const Platform& current();
void install(Platform p);
// Back to the Linux backends.
void reset();

inline Environment& env() { return *current().env; }
inline Process& process() { return *current().process; }
inline Folders& folders() { return *current().folders; }

}  // namespace danvelo::platform
