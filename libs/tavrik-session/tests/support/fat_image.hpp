#pragma once
// A real FAT file system, as on a USB stick or an SD card, for tests that receive files into one:
// an image made by mkfs.fat and mounted through FUSE by fusefat, which needs no privilege beyond
// /dev/fuse. scripts/install-deps installs dosfstools and fusefat.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrik_session::testing {

// Runs a program found on PATH, its output appended to `log` and nothing on its input; its exit
// status, or -1. A program that leaves a daemon behind (fusefat does) holds no pipe of the test's.
inline int run_logged(std::initializer_list<std::string> argv, const std::filesystem::path& log) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words(argv);
  std::vector<char*> args;
  for (auto& word : words) args.push_back(word.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A FAT16 image of 16 MiB mounted on a folder until the object goes.
class FatImage {
 public:
  // Why no FUSE file system can be mounted here at all (a machine without /dev/fuse): a reason
  // to skip, unlike a failure to mount one where it can.
  static std::optional<std::string> unavailable() {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse >= 0) {
      ::close(fuse);
      return std::nullopt;
    }
    if (errno == ENOENT || errno == ENXIO || errno == ENODEV) {
      return "there is no /dev/fuse on this machine, so no FAT image can be mounted without privileges";
    }
    return std::nullopt;  // mounting will say what is wrong
  }

  // Makes `image` and mounts it on `at` (made when missing); the error holds what the programs said.
  static std::expected<FatImage, std::string> mount(const std::filesystem::path& image, const std::filesystem::path& at) {
    const std::filesystem::path log = image.native() + ".log";
    std::error_code ec;
    std::filesystem::create_directories(at, ec);
    if (run_logged({"mkfs.fat", "-C", image.native(), "16384"}, log) != 0) return std::unexpected(said(log));
    if (run_logged({"fusefat", "-o", "rw+", image.native(), at.native()}, log) != 0) {
      return std::unexpected("scripts/install-deps installs fusefat and dosfstools. " + said(log));
    }
    return FatImage(at, log);
  }

  FatImage(FatImage&& other) noexcept : at_(std::exchange(other.at_, {})), log_(std::move(other.log_)) {}
  FatImage& operator=(FatImage&&) = delete;
  ~FatImage() { (void)unmount(); }

  // Unmounts it now; what fusermount said when it could not.
  std::optional<std::string> unmount() {
    if (at_.empty()) return std::nullopt;
    const auto at = std::exchange(at_, {});
    if (run_logged({"fusermount", "-u", at.native()}, log_) != 0) return said(log_);
    return std::nullopt;
  }

  const std::filesystem::path& path() const { return at_; }

 private:
  FatImage(std::filesystem::path at, std::filesystem::path log) : at_(std::move(at)), log_(std::move(log)) {}

  static std::string said(const std::filesystem::path& log) {
    std::ifstream in(log);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path at_;
  std::filesystem::path log_;
};

}  // namespace tavrik_session::testing
