/*
 * Loads this machine's identity from its key file, or makes one the first time. load_or_create
 * clears what dead writers left beside the key, reads the file as UTF-8 text and turns its
 * `version` and `seed` lines into an Identity; only a missing file leads to create. create draws a
 * random seed, writes the key file text to a private temporary, flushes it and links it into place
 * only when no key exists yet, falling back to an exclusive create where hard links are refused. A
 * run that loses either race reads the winner's file instead. Seeds and text holding them are
 * wiped with explicit_bzero once used.
 */
#include "tavrik-session/identity.hpp"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "state/files.hpp"
#include "state/lines.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-crypto/hex.hpp"
#include "tavrik-crypto/random.hpp"
#include "tavrik-session/data_folder.hpp"

namespace tavrik_session::identity {

using tavrik_crypto::CryptoError;
using state::OsError;

namespace {

// A `version` line must carry exactly this number, but a file with no `version` line at all is
// still accepted, since parse_key_file checks it only when the line is there.
constexpr std::uint32_t supported_version = 1;

// Text that held a seed is wiped before its memory is given back.
struct SecretText {
  std::string text;
  // Only the bytes up to size() are wiped, so the string must not have shrunk after holding the
  // seed.
  ~SecretText() { ::explicit_bzero(text.data(), text.size()); }
};

// Unset variables and values that are not UTF-8 both give null, so machine_name passes over them
// as if they were absent.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && tavrik_base::is_utf8(v) ? v : nullptr;
}

CryptoError key_error(std::string text) { return CryptoError::identity_key(std::move(text)); }

// A key file that cannot be read; one that is not text also says what can be done about it.
CryptoError unreadable_key(const std::filesystem::path& key_path, const OsError& error) {
  if (state::is_not_utf8(error)) {
    return key_error(fmt::format("{} could not be read: {}. Restore it from a backup, or remove it to have a new "
                                 "identity made (this machine's identifier and fingerprint then change)",
                                 display_path(key_path), error.text()));
  }
  return key_error(fmt::format("{} could not be read: {}", display_path(key_path), error.text()));
}

std::expected<std::shared_ptr<const Identity>, CryptoError> from_file_text(std::string_view text,
                                                                           const std::filesystem::path& key_path) {
  // The parsed seed is wiped right after the Identity is built from it, whether or not later steps
  // succeed.
  auto seed = parse_key_file(text);
  if (!seed) return std::unexpected(seed.error());
  auto id = std::make_shared<Identity>(Identity::from_seed(*seed));
  ::explicit_bzero(seed->data(), seed->size());
  id->key_path = display_path(key_path);
  return id;
}

// Used after losing a race to another first run (EEXIST), and shares its error wording with
// load_or_create.
std::expected<std::shared_ptr<const Identity>, CryptoError> read_existing(const std::filesystem::path& key_path) {
  auto bytes = state::read_text(key_path);
  if (!bytes) return std::unexpected(unreadable_key(key_path, bytes.error()));
  SecretText text{std::move(*bytes)};
  return from_file_text(text.text, key_path);
}

// The first run that gets its file in place wins; a later one reads the winner's.
std::expected<std::shared_ptr<const Identity>, CryptoError> create(const std::filesystem::path& key_path) {
  Seed seed{};
  if (auto r = tavrik_crypto::random_bytes(seed); !r) return std::unexpected(r.error());
  auto id = std::make_shared<Identity>(Identity::from_seed(seed));
  ::explicit_bzero(seed.data(), seed.size());
  id->key_path = display_path(key_path);

  std::filesystem::path folder = key_path.parent_path();
  // Any folder made here is private (0700), and an empty parent path means the current folder.
  if (auto made = state::create_folders(folder); !made) {
    return std::unexpected(key_error(fmt::format("{} could not be created: {}", display_path(folder), made.error().text())));
  }
  auto not_written = [&](const OsError& e) {
    return std::unexpected(key_error(fmt::format("{} could not be written: {}", display_path(key_path), e.text())));
  };

  SecretText text{key_file_text(*id)};
  // This also removes the dead temporaries beside the key before making a new one.
  auto temp = state::create_temp_beside(key_path);
  if (!temp) return not_written(temp.error());
  auto written = state::write_all(temp->fd(), text.text);
  // The flush comes before linking, so a key that becomes visible is already complete on disk.
  if (written) written = state::flush_to_disk(temp->fd());
  if (!written) return not_written(written.error());

  // Linking puts the complete file in place only if no identity.key exists, atomically.
  auto placed = state::put_in_place_if_absent(*temp, key_path);
  if (placed) {
    state::flush_folder(folder);
    return id;
  }
  // EEXIST means another run placed its key first; the four codes below are taken as a file system
  // without hard links, and any other code is a plain failure.
  int err = placed.error().code;
  if (err == EEXIST) return read_existing(key_path);
  if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != ENOSYS) return not_written(OsError::from_code(err));

  // A file system without hard links: create the file exclusively, which still keeps two first
  // runs from ending with two identities.
  state::Fd fd(::open(key_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) {
    if (errno == EEXIST) return read_existing(key_path);
    return not_written(OsError::from_errno());
  }
  written = state::write_all(fd.get(), text.text);
  if (written) written = state::flush_to_disk(fd.get());
  if (!written) return not_written(written.error());
  state::flush_folder(folder);
  return id;
}

}  // namespace

std::string machine_name() {
  // For example, HOSTNAME="  box " gives "box"; with neither name set and USER=sam, the result is
  // "sam's machine" (user names are not trimmed).
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* v = env_text(name)) {
      std::string_view t = tavrik_base::trim(v);
      if (!t.empty()) return std::string(t);
    }
  }
  for (const char* name : {"USERNAME", "USER"}) {
    if (const char* v = env_text(name)) return fmt::format("{}'s machine", v);
  }
  // Services, containers and `sudo -i` often have none of those set; the system still has a name.
  char host[256] = {};
  // Passing one byte less than the buffer keeps its last byte zero, so host stays terminated even
  // when the name is cut short.
  if (::gethostname(host, sizeof host - 1) == 0 && tavrik_base::is_utf8(host)) {
    std::string_view t = tavrik_base::trim(host);
    if (!t.empty()) return std::string(t);
  }
  return "a Tavrik machine";
}

std::expected<Seed, CryptoError> parse_key_file(std::string_view text) {
  std::optional<Seed> seed;
  std::optional<CryptoError> error;
  // Once an error is recorded, later lines are ignored. Lines with other keys, or lines that
  // split_at_first_space cannot cut, are skipped. If several valid `seed` lines appear, the last
  // one wins.
  tavrik_base::for_each_line(text, [&](std::size_t, std::string_view raw) {
    if (error) return;
    auto content = state::content_of(raw);
    if (!content) return;
    auto cut = state::split_at_first_space(*content);
    if (!cut) return;
    auto [key, rest] = *cut;
    if (key == "seed") {
      auto bytes = tavrik_crypto::from_hex(rest);
      if (!bytes) {
        error = key_error("the seed is not hex");
      } else if (bytes->size() != std::tuple_size_v<Seed>) {
        error = key_error("the seed is not 32 bytes long");
      } else {
        seed.emplace();
        std::copy(bytes->begin(), bytes->end(), seed->begin());
      }
      // The decoded bytes are wiped whether they were copied into the seed or rejected for their
      // length.
      if (bytes) ::explicit_bzero(bytes->data(), bytes->size());
    } else if (key == "version") {
      auto v = tavrik_base::parse_unsigned<std::uint32_t>(tavrik_base::trim(rest));
      if (!v) {
        error = key_error(fmt::format("`version {}` is not a number", rest));
      } else if (*v != supported_version) {
        error = key_error(fmt::format("this key file is version {} and this build understands version {}", *v,
                                      supported_version));
      }
    }
  });
  if (error) return std::unexpected(*error);
  if (!seed) return std::unexpected(key_error("the file has no `seed` line, so it holds no identity"));
  return *seed;
}

std::string key_file_text(const Identity& identity) {
  // The hex copy is wiped on return, but the returned text still holds the seed, so create keeps
  // it in a SecretText.
  SecretText seed_hex{tavrik_base::to_hex(identity.seed)};
  return fmt::format(
      "# Tavrik identity for this installation.\n"
      "#\n"
      "# This file IS this machine's identity. Anyone who copies it can be\n"
      "# this machine to anybody who has verified its fingerprint. Back it\n"
      "# up somewhere private; do not put it in source control or a shared\n"
      "# folder. Deleting it is not fatal: Tavrik makes a new identity on\n"
      "# the next run, and this machine's identifier and fingerprint change\n"
      "# with it, so every peer that had verified it will say so.\n"
      "#\n"
      "# Device identifier: {}\n"
      "# Fingerprint:       {}\n"
      "version {}\n"
      "seed {}\n",
      identity.device_id.short_id(), identity.device_id.fingerprint(), supported_version, seed_hex.text);
}

std::expected<std::shared_ptr<const Identity>, CryptoError> load_or_create(const std::filesystem::path& key_path) {
  // A run that died while making the key may have left a copy of a seed under a temporary name.
  state::remove_dead_temporaries(key_path);
  auto bytes = state::read_text(key_path);
  // Only a missing file leads to a new identity. Any other failure, including text that is not
  // UTF-8, is reported, so an existing key is never silently replaced.
  if (!bytes && bytes.error().code == ENOENT) return create(key_path);
  if (!bytes) return std::unexpected(unreadable_key(key_path, bytes.error()));
  SecretText text{std::move(*bytes)};
  return from_file_text(text.text, key_path);
}

}  // namespace tavrik_session::identity
