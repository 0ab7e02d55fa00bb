#pragma once
// Full and read-only disks for tests: the body runs in a child process with a mount namespace of
// its own (as root, or in an unprivileged user namespace), where folders can become a small
// tmpfs or a read-only view without touching the machine's mounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace danvelo::testing {

inline constexpr int kNoOwnMounts = 77;

namespace own_mounts_detail {
inline bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

inline bool enter_own_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}
}  // namespace own_mounts_detail

// Runs `body` in a child with its own mounts: 0 when it ran without a test failure, 1 after a
// failure, kNoOwnMounts when no mount namespace can be made here.
inline int run_with_own_mounts(const std::function<void()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (!own_mounts_detail::enter_own_mounts()) ::_exit(kNoOwnMounts);
    body();
    std::fflush(nullptr);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// In the child: `dir` becomes an empty tmpfs of `bytes`.
inline void mount_small_disk(const std::filesystem::path& dir, size_t bytes) {
  std::filesystem::create_directories(dir);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()), 0) << std::strerror(errno);
}

// In the child: fills the file system of `dir` to the last byte.
inline void fill_disk(const std::filesystem::path& dir) {
  int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  static const char block[4096] = {};
  for (size_t len = sizeof block; len > 0;) {
    if (::write(fd, block, len) < 0) {
      ASSERT_EQ(errno, ENOSPC);
      len /= 2;
    }
  }
  ::close(fd);
}

// In the child: `dir` and everything under it become read-only.
inline void make_read_only(const std::filesystem::path& dir) {
  ASSERT_EQ(::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
}

}  // namespace danvelo::testing
