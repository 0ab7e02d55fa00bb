#include "shellnet/updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "shellnet/minisign.h"

namespace danvelo::shellnet {
namespace {

std::string http_failure_text(const HttpError& e) {
  return e.kind == HttpFailure::Timeout ? "Network Timeout" : e.message;
}

}  // namespace

base::Result<std::optional<UpdateCandidate>> check_for_update(const UpdaterConfig& config) {
  if (config.manifest_url.empty() || config.public_key.empty()) return base::fail(kUpdatesUnavailable);
  HttpOptions options{.timeout = std::chrono::seconds(30), .max_body = kMaxManifestBytes, .ca_file = config.ca_file};
  auto res = http_get(config.manifest_url, options);
  if (!res) return base::fail(http_failure_text(res.error()));
  if (res->status != 200) return base::fail(fmt::format("the release manifest answered HTTP {} {}", res->status, res->reason));
  auto manifest = parse_release_manifest(res->body);
  if (!manifest) return std::unexpected(manifest.error());
  return select_update(*manifest, config.current_version, config.platform);
}

base::Status verify_package(const UpdaterConfig& config, const UpdateCandidate& candidate, std::string_view bytes) {
  auto key = parse_public_key(config.public_key);
  if (!key) return base::fail("the build's update key is unusable: " + key.error());
  if (bytes.size() != candidate.package.size)
    return base::fail(fmt::format("the download has {} bytes, the release manifest announced {}", bytes.size(), candidate.package.size));
  auto comment = verify_minisign(*key, candidate.package.signature,
                                 std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!comment) return std::unexpected(comment.error());
  if (!trusted_comment_matches(*comment, candidate.version, config.platform))
    return base::fail(fmt::format("the signature's trusted comment does not name version {} for {}", candidate.version, config.platform));
  return {};
}

base::Status install_file(const std::string& path, std::string_view bytes) {
  namespace fs = std::filesystem;
  fs::path target(path);
  std::string tmp = (target.parent_path() / fmt::format(".{}.update-XXXXXX", target.filename().string())).string();
  int fd = mkstemp(tmp.data());
  if (fd < 0) return base::fail(fmt::format("cannot create the new program file: {}", std::strerror(errno)));
  auto fail = [&](std::string what) {
    int err = errno;
    close(fd);
    unlink(tmp.c_str());
    return base::fail(fmt::format("{}: {}", what, std::strerror(err)));
  };
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot write the new program file");
    }
    done += static_cast<size_t>(n);
  }
  if (fchmod(fd, 0755) != 0) return fail("cannot make the new program file executable");
  if (fsync(fd) != 0) return fail("cannot sync the new program file");
  if (close(fd) != 0) {
    unlink(tmp.c_str());
    return base::fail(fmt::format("cannot close the new program file: {}", std::strerror(errno)));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return base::fail(fmt::format("cannot replace the program file: {}", std::strerror(err)));
  }
  return {};
}

base::Status download_and_install(const UpdaterConfig& config, const UpdateCandidate& candidate, const InstallProgress& progress) {
  if (config.manifest_url.empty() || config.public_key.empty()) return base::fail(kUpdatesUnavailable);
  if (config.install_path.empty()) return base::fail("no program file to replace");
  if (candidate.package.size > kMaxPackageBytes) return base::fail("the package is larger than the updater accepts");
  HttpOptions options{.timeout = config.timeout, .max_body = static_cast<size_t>(candidate.package.size), .ca_file = config.ca_file};
  BodyObserver observer{progress.started, progress.chunk};
  auto res = http_get(candidate.package.url, options, observer);
  if (!res) return base::fail(fmt::format("download failed: {}", http_failure_text(res.error())));
  if (res->status != 200) return base::fail(fmt::format("download failed: HTTP {} {}", res->status, res->reason));
  if (progress.finished) progress.finished();
  if (auto ok = verify_package(config, candidate, res->body); !ok) return ok;
  return install_file(config.install_path, res->body);
}

}  // namespace danvelo::shellnet
