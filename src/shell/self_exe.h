#pragma once
// The program's own file, for the updater to replace and the restart to start again.
#include <string>

namespace danvelo::shell {

// The path of the running program, read once (before an update replaces the file).
const std::string& program_file();

// Starts the program file again in place of this process; returns only when that fails.
void restart_program();

}  // namespace danvelo::shell
