#pragma once
// Small file systems of this test process's own, for what only a whole file system can show: a
// folder with no room left, or one that cannot be written at all (root writes wherever the
// permission bits say no). Each is a tmpfs in a mount namespace of the process's own, so nothing
// outside sees it; the programs the test starts inherit the namespace.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrik::testing {

// Moves the calling process into such a namespace (once; later calls give the first answer). As
// root it needs nothing more; otherwise a user namespace gives the right, as `unshare -rm` does,
// which the system allows only before the process starts a thread. Gives why it could not be
// done, if it could not.
std::optional<std::string> enter_private_mounts();

class OwnFileSystem {
 public:
  // A 64 KiB tmpfs mounted on `at`, which is made when missing. The error says why there is none.
  static std::expected<OwnFileSystem, std::string> mount(const std::filesystem::path& at);

  OwnFileSystem(OwnFileSystem&& other) noexcept;
  OwnFileSystem& operator=(OwnFileSystem&&) = delete;
  ~OwnFileSystem();  // unmounts it

  // Takes every free byte with one file, ".full": a file can still be named there, but nothing
  // written into it.
  std::optional<std::string> fill() const;
  // Mounts it again read-only, keeping what it holds.
  std::optional<std::string> make_read_only() const;

  const std::filesystem::path& path() const { return at_; }

 private:
  explicit OwnFileSystem(std::filesystem::path at) : at_(std::move(at)) {}
  std::filesystem::path at_;
};

}  // namespace tavrik::testing
