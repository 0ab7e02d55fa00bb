#pragma once
// Whole-file copies in the kernel: a reflink where the file system offers one, else
// copy_file_range, else plain reads and writes.
#include <filesystem>

#include "base/result.h"

namespace danvelo::platform {

// Copies everything readable from `source_fd` (from offset 0, until end of file) into a new
// temporary file beside `target` and renames it over `target`, so a failed copy leaves an
// existing target as it was. `mode` applies to the new file. Errors are the system's text form.
base::Status copy_fd_to_file(int source_fd, const std::filesystem::path& target, unsigned mode);

// The same from a path, which must name a regular file.
base::Status copy_file_to(const std::filesystem::path& source, const std::filesystem::path& target, unsigned mode);

}  // namespace danvelo::platform
