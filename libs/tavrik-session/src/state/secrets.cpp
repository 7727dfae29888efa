#include "tavrik-session/secrets.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "state/files.hpp"
#include "state/lines.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-base/utf8.hpp"
#include "tavrik-crypto/random.hpp"
#include "tavrik-session/data_folder.hpp"
#include "tavrik-session/history.hpp"

namespace tavrik_session::secrets {

using tavrik_crypto::identity::Identity;

namespace {

constexpr std::size_t nonce_bytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;  // 12
constexpr std::size_t tag_bytes = crypto_aead_chacha20poly1305_ietf_ABYTES;       // 16
constexpr std::size_t header_bytes = 4 + nonce_bytes;
static_assert(header_bytes == 16 && tag_bytes == 16);

void ensure_sodium() {
  static const int ready = sodium_init();
  (void)ready;
}

// Key and plaintext never outlive their use.
struct Wiped {
  std::string bytes;
  ~Wiped() { sodium_memzero(bytes.data(), bytes.size()); }
};
struct WipedKey {
  tavrik_crypto::identity::Key key;
  ~WipedKey() { sodium_memzero(key.data(), key.size()); }
};

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The folder a store is sealed for: absolute, with its links resolved and no trailing separator,
// so that every spelling of one folder ("vd", "./vd", "/home/ann/vd/", a link to it) opens the
// same store. A folder that cannot be resolved is taken as written.
std::string resolved_folder_text(std::string_view folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path absolute = fs::absolute(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) return std::string(folder);
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec) resolved = absolute.lexically_normal();
  std::string text = display_path(resolved);
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

// What a store may be sealed for, in the order tried: the resolved folder, which every save uses,
// then the folder as the command spelled it, which is what stores were sealed for before.
std::vector<std::string> sealed_for(std::string_view folder) {
  std::vector<std::string> texts{resolved_folder_text(folder)};
  if (texts.front() != folder) texts.emplace_back(folder);
  return texts;
}

// The plaintext of a sealed file, or nothing when it does not open with this key and any of the
// folder texts.
bool open_sealed(std::string_view file, const Identity& identity, std::string_view folder, Wiped& out) {
  std::string_view sealed = file.substr(header_bytes);
  ensure_sodium();
  WipedKey key{identity.derive_secret(key_purpose)};
  for (const std::string& ad : sealed_for(folder)) {
    out.bytes.resize(sealed.size() - tag_bytes);
    unsigned long long length = 0;
    int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
        reinterpret_cast<unsigned char*>(out.bytes.data()), &length, nullptr, u8(sealed), sealed.size(), u8(ad),
        ad.size(), u8(file.substr(4, nonce_bytes)), key.key.data());
    if (rc == 0) {
      out.bytes.resize(static_cast<std::size_t>(length));
      return true;
    }
  }
  return false;
}

// Reads and opens the file at `path` into `plain`; nothing when there is no file, else why a file
// that is there gives nothing.
std::optional<StateError> unseal(const std::filesystem::path& path, const Identity& identity, std::string_view ad,
                                 bool& present, Wiped& plain) {
  auto got = state::read_up_to(path, max_file_bytes, false);
  present = got.state != state::Contents::State::Absent;
  auto not_opened = [&](state::OsError why) { return StateError::not_opened(display_path(path), std::move(why)); };
  switch (got.state) {
    case state::Contents::State::Absent: return std::nullopt;
    case state::Contents::State::TooLarge:
      return not_opened(state::OsError::message("it is larger than 1 MiB, which no saved-password file is"));
    case state::Contents::State::Unreadable: return not_opened(got.error);
    case state::Contents::State::Read: break;
  }
  Wiped file{std::move(got.bytes)};
  if (file.bytes.size() < header_bytes + tag_bytes || file.bytes.substr(0, magic.size()) != magic) {
    return not_opened(state::OsError::message("it is not a saved-password file"));
  }
  if (!open_sealed(file.bytes, identity, ad, plain)) {
    return not_opened(state::OsError::message(
        "it was sealed by another identity or for another spelling of the data folder, or it was changed since"));
  }
  return std::nullopt;
}

std::optional<std::string> field(const std::vector<std::string_view>& f, std::size_t i) {
  if (i >= f.size()) return std::nullopt;
  std::string text = history::unescape(f[i]);
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string Saved::describe() const {
  std::string out;
  if (password) out = "Tavrik password";
  const char* sign_in = sign_in_password ? "sign-in password" : sign_in_name ? "sign-in name" : nullptr;
  if (sign_in != nullptr) {
    if (!out.empty()) out += " and ";
    out += sign_in;
  }
  return out.empty() ? "nothing" : out;
}

void Secrets::remember(const tavrik_crypto::identity::DeviceId& id, const Saved& saved) {
  Saved& entry = entries[id.fingerprint()];
  if (saved.password) entry.password = saved.password;
  if (saved.sign_in_name) entry.sign_in_name = saved.sign_in_name;
  if (saved.sign_in_password) entry.sign_in_password = saved.sign_in_password;
}

bool Secrets::forget(const tavrik_crypto::identity::DeviceId& id) { return entries.erase(id.fingerprint()) > 0; }

std::string Secrets::plaintext() const {
  std::string out;
  auto put = [&](const std::optional<std::string>& text) {
    out += '\t';
    if (text) out += history::escape(*text);
  };
  for (const auto& [key, saved] : entries) {
    out += key;
    put(saved.password);
    put(saved.sign_in_name);
    put(saved.sign_in_password);
    out += '\n';
  }
  return out;
}

Secrets Secrets::from_plaintext(std::string_view text) {
  Secrets store;
  tavrik_base::for_each_line(text, [&](std::size_t, std::string_view line) {
    const std::vector<std::string_view> f = tavrik_base::split_tabs(line);
    if (f[0].empty()) return;
    store.entries.insert_or_assign(std::string(f[0]), Saved{field(f, 1), field(f, 2), field(f, 3)});
  });
  return store;
}

std::expected<Secrets, StateError> Secrets::open(const std::filesystem::path& path, const Identity& identity,
                                                 std::string_view folder) {
  bool present = false;
  Wiped plain;
  if (auto why = unseal(path, identity, folder, present, plain)) return std::unexpected(std::move(*why));
  if (!present) return Secrets{};
  Wiped text{tavrik_base::utf8_lossy(plain.bytes)};
  return from_plaintext(text.bytes);
}

Secrets Secrets::load(const std::filesystem::path& path, const Identity& identity, std::string_view folder) {
  auto store = open(path, identity, folder);
  return store ? std::move(*store) : Secrets{};
}

namespace {

std::expected<void, StateError> seal_into(const std::filesystem::path& path, const Secrets& store,
                                          const Identity& identity, std::string_view folder,
                                          std::optional<std::filesystem::path>& moved_aside) {
  const bool removing = store.entries.empty();
  auto file_error = [&](state::OsError e) {
    return std::unexpected(removing ? StateError::not_removed(display_path(path), std::move(e))
                                    : StateError::not_written(display_path(path), std::move(e)));
  };

  // A file this identity and folder text cannot open may hold passwords saved under another
  // spelling of the folder or another identity.key: keep it where the user can get it back.
  auto end = state::link_end(path);
  if (!end) return file_error(end.error());
  const std::filesystem::path& target = *end;
  if (state::is_regular_file(target)) {
    bool present = false;
    Wiped plain;
    if (unseal(target, identity, folder, present, plain)) {
      auto aside = state::set_aside(target);
      if (!aside) return file_error(aside.error());
      moved_aside = std::move(*aside);
    }
  }

  if (removing) {
    // Through a link, the passwords are in the file it ends at: removing the link alone would keep
    // every one of them. The link stays, so the next save goes where the user linked it.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(StateError::not_removed(display_path(target), state::OsError::from_errno()));
    }
    state::remove_dead_temporaries(target);
    return {};
  }

  if (auto made = state::ensure_parent(path); !made) return made;

  ensure_sodium();
  Wiped plain{store.plaintext()};
  std::array<std::uint8_t, nonce_bytes> nonce{};
  if (auto r = tavrik_crypto::random_bytes(nonce); !r) return std::unexpected(StateError::from_crypto(r.error()));
  if (plain.bytes.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX - header_bytes) {
    return std::unexpected(
        StateError::from_crypto(tavrik_crypto::CryptoError::identity_key("this could not be encrypted")));
  }

  WipedKey key{identity.derive_secret(key_purpose)};
  const std::string sealed_folder = resolved_folder_text(folder);
  std::string file(magic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.resize(header_bytes + plain.bytes.size() + tag_bytes);
  unsigned long long length = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.data() + header_bytes),
                                                     &length, u8(plain.bytes), plain.bytes.size(),
                                                     u8(sealed_folder), sealed_folder.size(), nullptr,
                                                     nonce.data(), key.key.data());
  if (rc != 0) {
    return std::unexpected(
        StateError::from_crypto(tavrik_crypto::CryptoError::identity_key("this could not be encrypted")));
  }
  file.resize(header_bytes + static_cast<std::size_t>(length));
  if (auto w = state::replace_file(path, file); !w) return file_error(w.error());
  return {};
}

// The turn of one writer of the store: the lock on the file beside it (`state::lock_beside`), as
// history appenders take theirs. A folder not there yet is made first, as the write would make it,
// so that two first writers take turns too. Nothing when no lock file can be made there (a folder
// that cannot be made or written): the write that follows fails the same way, and a removal has
// nothing to wait for.
std::optional<state::Fd> take_turn(const std::filesystem::path& path, const std::filesystem::path& target) {
  auto lock = state::lock_beside(target);
  if (!lock && lock.error().code == ENOENT && state::ensure_parent(path)) lock = state::lock_beside(target);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Runs `write` with the writer's turn held, then removes the lock file while still holding it (a
// writer waiting on it takes a new one), so the folder keeps no trace of the store between writes.
SaveReport in_turn(const std::filesystem::path& path,
                   const std::function<std::expected<void, StateError>(std::optional<std::filesystem::path>&)>& write) {
  SaveReport report;
  // Links that go round take no turn: no lock file is made among them, and the write refuses them.
  const auto target = state::link_end(path);
  std::optional<state::Fd> turn = target ? take_turn(path, *target) : std::nullopt;
  if (auto written = write(report.moved_aside); !written) report.failure = std::move(written.error());
  if (turn) state::remove_lock_beside(*target);
  return report;
}

}  // namespace

SaveReport Secrets::save(const std::filesystem::path& path, const Secrets& store, const Identity& identity,
                         std::string_view folder) {
  return in_turn(path, [&](std::optional<std::filesystem::path>& moved_aside) {
    return seal_into(path, store, identity, folder, moved_aside);
  });
}

SaveReport Secrets::update(const std::filesystem::path& path, const Identity& identity, std::string_view folder,
                           const std::function<bool(Secrets&)>& change) {
  return in_turn(path, [&](std::optional<std::filesystem::path>& moved_aside) -> std::expected<void, StateError> {
    // Read with the turn held: what another writer saved since this command first read the store
    // is in it, and nobody writes between this read and the write below.
    Secrets store = load(path, identity, folder);
    if (!change(store)) return {};
    return seal_into(path, store, identity, folder, moved_aside);
  });
}

}  // namespace tavrik_session::secrets
