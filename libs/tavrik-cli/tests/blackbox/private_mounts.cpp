/*
 * Gives the test process a mount namespace of its own and mounts small tmpfs file systems inside
 * it. enter_private_mounts runs the unshare once and keeps its answer, and OwnFileSystem::mount
 * calls it before creating the folder and mounting a 64 KiB tmpfs there. fill and make_read_only
 * change that mount in place, and the destructor detaches it. A move empties the source's path, so
 * only one object unmounts a given mount.
 */
#include "private_mounts.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik::testing {
namespace {

std::string mounts_failure(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// True only if a single write takes the whole text: the kernel requires each id map to arrive in
// one write, so a short write counts as failure.
bool write_whole_file(const char* path, std::string_view text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::optional<std::string> unshare_mounts() {
  // A direct unshare needs the right to administer mounts. When it is refused, its errno is kept
  // for the message and a new user namespace is tried.
  if (::unshare(CLONE_NEWNS) != 0) {
    const int direct = errno;
    // The ids are read before entering the user namespace, because inside it they are unmapped
    // until the maps are written.
    const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
      return std::string("no mount namespace: ") + std::strerror(direct) + ", and as a user: " + std::strerror(errno);
    }
    // Maps id 0 inside to this account's one id outside. setgroups must be set to "deny" before an
    // unprivileged process may write gid_map.
    if (!write_whole_file("/proc/self/uid_map", "0 " + uid + " 1\n") ||
        !write_whole_file("/proc/self/setgroups", "deny") ||
        !write_whole_file("/proc/self/gid_map", "0 " + gid + " 1\n")) {
      return mounts_failure("the user namespace could not be mapped");
    }
  }
  // Mounts made from here on must not travel back to the namespace this one was copied from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return mounts_failure("/ could not be made private");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> enter_private_mounts() {
  // A function-local static runs unshare_mounts on the first call only; every later call returns
  // that same answer.
  static const std::optional<std::string> problem = unshare_mounts();
  return problem;
}

std::expected<OwnFileSystem, std::string> OwnFileSystem::mount(const std::filesystem::path& at) {
  if (auto refused = enter_private_mounts()) return std::unexpected(*refused);
  std::error_code ec;
  std::filesystem::create_directories(at, ec);
  if (ec) return std::unexpected(at.string() + " could not be made: " + ec.message());
  // The tmpfs is capped at 64 KiB and mode 0777 lets any user write to it. nosuid and nodev keep
  // set-id files and device files from taking effect there.
  if (::mount("tavrik-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0777") != 0) {
    return std::unexpected(mounts_failure("no tmpfs on " + at.string()));
  }
  return OwnFileSystem(at);
}

// The moved-from object keeps an empty path, which its destructor takes as nothing to unmount.
OwnFileSystem::OwnFileSystem(OwnFileSystem&& other) noexcept : at_(std::exchange(other.at_, {})) {}

OwnFileSystem::~OwnFileSystem() {
  // MNT_DETACH takes the mount away even while files in it are still open, and a failure is
  // ignored.
  if (!at_.empty()) (void)::umount2(at_.c_str(), MNT_DETACH);
}

// Writes 4096-byte blocks until a write fails. A short last write loops once more and then meets
// ENOSPC, which counts as success. A zero-length write or any other error is reported instead.
std::optional<std::string> OwnFileSystem::fill() const {
  const std::string path = (at_ / ".full").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return mounts_failure("no " + path);
  const std::vector<char> block(4096, 'x');
  std::optional<std::string> problem;
  for (;;) {
    const ssize_t n = ::write(fd, block.data(), block.size());
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != ENOSPC) problem = mounts_failure(path + " stopped growing before the file system was full");
    break;
  }
  ::close(fd);
  return problem;
}

std::optional<std::string> OwnFileSystem::make_read_only() const {
  // A remount replaces the mount flags, so nosuid and nodev are given again alongside read-only;
  // the files stay as they are.
  if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0) {
    return mounts_failure(at_.string() + " could not be made read-only");
  }
  return std::nullopt;
}

}  // namespace tavrik::testing
