#pragma once
// secrets.dat: passwords saved per other machine, sealed with a key derived from this machine's
// identity and bound to the data folder's path, so a copy elsewhere is unreadable.
//
// The `folder` the functions below take is the data folder as the command holds it. The store is
// sealed for that folder resolved (absolute, links followed, no trailing separator), so every
// spelling of one folder reaches the same store; a store sealed for the folder exactly as spelled,
// as stores were before, still opens, and the next save seals it the new way.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tavrik-crypto/identity.hpp"
#include "tavrik-session/state_error.hpp"

namespace tavrik_session::secrets {

// What is saved for one machine. An empty text is written like an absent one and reads back absent.
struct Saved {
  std::optional<std::string> password;          // the other machine's own password
  std::optional<std::string> sign_in_name;      // an account on the other machine
  std::optional<std::string> sign_in_password;  // that account's password

  // "nothing", "Tavrik password", "sign-in password" or "sign-in name", or "Tavrik password and "
  // followed by one of the last two.
  std::string describe() const;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// The purpose whose derived secret seals the file.
inline constexpr std::string_view key_purpose = "Tavrik saved passwords v1";
inline constexpr std::string_view magic = "TVS1";
// A larger file is not read.
inline constexpr std::uint64_t max_file_bytes = 1024 * 1024;

// What a save did: the name a file it could not open was moved aside to, when it moved one, and
// why the save failed, when it did (the file may have been moved aside all the same).
struct SaveReport {
  std::optional<std::filesystem::path> moved_aside;
  std::optional<StateError> failure;

  explicit operator bool() const { return !failure; }
  const StateError& error() const { return *failure; }
};

struct Secrets {
  // Keyed by the machine's fingerprint as people see it (79 characters, spaces included), in
  // byte order.
  std::map<std::string, Saved> entries;

  // The store in `path`. Never reports anything: a missing, oversize, unreadable, damaged or
  // foreign file (another identity, another folder) gives an empty store.
  static Secrets load(const std::filesystem::path& path, const tavrik_crypto::identity::Identity& identity,
                      std::string_view folder);

  // The same, but a file that is there and gives nothing says why: "{path} could not be opened:
  // {reason}", the reason being the system's, or that it is too large, is not a saved-password
  // file, or was sealed by another identity or for another folder. A missing file is an empty
  // store.
  static std::expected<Secrets, StateError> open(const std::filesystem::path& path,
                                                 const tavrik_crypto::identity::Identity& identity,
                                                 std::string_view folder);

  // Seals the whole store into `path` in one step (0600; a crash leaves the old file or the new
  // one), or removes the file when the store is empty. A `path` that is a symbolic link is written
  // through, and removed at the file it ends at (`write_target`), the link kept; links that end at
  // no file (they go round) are neither written nor removed (the system's ELOOP). A file already
  // there that does not open with this identity and folder text is moved aside
  // ("secrets.dat.unreadable-{unix seconds}") first, never overwritten or removed. Writers take
  // turns on the lock file ".secrets.dat.lock" beside the file, which goes again after each write.
  // Errors: "{path} could not be removed: {err}", "{dir} could not be created: {err}", the
  // random source's, "this machine's identity key: this could not be encrypted", "{path} could
  // not be written: {err}".
  static SaveReport save(const std::filesystem::path& path, const Secrets& store,
                         const tavrik_crypto::identity::Identity& identity, std::string_view folder);

  // A change to the store as it is on disk when its turn comes: with the writers' lock held, the
  // store is loaded afresh (as `load`), `change` alters it and says whether there is anything to
  // write, and it is saved as `save` does. So what another process saved after this one first
  // read the store (a `connect --save-password` while a prompt waited) is kept. Every command
  // that changes the store goes through here. Errors are `save`'s.
  static SaveReport update(const std::filesystem::path& path, const tavrik_crypto::identity::Identity& identity,
                           std::string_view folder, const std::function<bool(Secrets&)>& change);

  // Merges into the machine's entry (made when missing): each field present in `saved` replaces
  // the stored one; absent fields keep theirs.
  void remember(const tavrik_crypto::identity::DeviceId& id, const Saved& saved);
  // Removes the machine's entry; whether there was one.
  bool forget(const tavrik_crypto::identity::DeviceId& id);
  void forget_all() { entries.clear(); }

  // The plaintext sealed in the file: one line per entry, "{key}\t{password}\t{sign-in name}\t
  // {sign-in password}\n" with the history's escaping, and the reverse.
  std::string plaintext() const;
  static Secrets from_plaintext(std::string_view text);

  friend bool operator==(const Secrets&, const Secrets&) = default;
};

}  // namespace tavrik_session::secrets
