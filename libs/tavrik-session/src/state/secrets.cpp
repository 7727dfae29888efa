#include "tavrik-session/secrets.hpp"

#include <sodium.h>
#include <unistd.h>

#include <cerrno>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "state/files.hpp"
#include "state/lines.hpp"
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

// The plaintext of a sealed file, or nothing when it does not open with this key and folder text.
bool open_sealed(std::string_view file, const Identity& identity, std::string_view ad, Wiped& out) {
  if (file.size() < header_bytes || file.substr(0, magic.size()) != magic) return false;
  std::string_view sealed = file.substr(header_bytes);
  if (sealed.size() < tag_bytes) return false;
  ensure_sodium();
  WipedKey key{identity.derive_secret(key_purpose)};
  out.bytes.resize(sealed.size() - tag_bytes);
  unsigned long long length = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(out.bytes.data()), &length, nullptr, u8(sealed), sealed.size(), u8(ad),
      ad.size(), u8(file.substr(4, nonce_bytes)), key.key.data());
  if (rc != 0) return false;
  out.bytes.resize(static_cast<std::size_t>(length));
  return true;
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
  state::for_each_line(text, [&](std::size_t, std::string_view line) {
    std::vector<std::string_view> f;
    for (std::size_t start = 0;;) {
      std::size_t tab = line.find('\t', start);
      f.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    if (f[0].empty()) return;
    store.entries.insert_or_assign(std::string(f[0]), Saved{field(f, 1), field(f, 2), field(f, 3)});
  });
  return store;
}

Secrets Secrets::load(const std::filesystem::path& path, const Identity& identity, std::string_view associated_data) {
  auto got = state::read_up_to(path, max_file_bytes, false);
  if (got.state != state::Contents::State::Read) return {};
  Wiped file{std::move(got.bytes)};
  Wiped plain;
  if (!open_sealed(file.bytes, identity, associated_data, plain)) return {};
  Wiped text{tavrik_base::utf8_lossy(plain.bytes)};
  return from_plaintext(text.bytes);
}

std::expected<void, StateError> Secrets::save(const std::filesystem::path& path, const Secrets& store,
                                              const Identity& identity, std::string_view associated_data) {
  const bool removing = store.entries.empty();
  auto file_error = [&](state::OsError e) {
    return std::unexpected(removing ? StateError::not_removed(display_path(path), std::move(e))
                                    : StateError::not_written(display_path(path), std::move(e)));
  };

  // A file this identity and folder text cannot open may hold passwords saved under another
  // spelling of the folder or another identity.key: keep it where the user can get it back.
  std::filesystem::path target = state::write_target(path);
  if (state::is_regular_file(target)) {
    auto got = state::read_up_to(target, max_file_bytes, false);
    Wiped existing{std::move(got.bytes)};
    Wiped plain;
    bool opens = got.state == state::Contents::State::Read &&
                 open_sealed(existing.bytes, identity, associated_data, plain);
    if (!opens) {
      if (auto aside = state::set_aside(target); !aside) return file_error(aside.error());
    }
  }

  if (removing) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return file_error(state::OsError::from_errno());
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
  std::string file(magic);
  file.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
  file.resize(header_bytes + plain.bytes.size() + tag_bytes);
  unsigned long long length = 0;
  int rc = crypto_aead_chacha20poly1305_ietf_encrypt(reinterpret_cast<unsigned char*>(file.data() + header_bytes),
                                                     &length, u8(plain.bytes), plain.bytes.size(),
                                                     u8(associated_data), associated_data.size(), nullptr,
                                                     nonce.data(), key.key.data());
  if (rc != 0) {
    return std::unexpected(
        StateError::from_crypto(tavrik_crypto::CryptoError::identity_key("this could not be encrypted")));
  }
  file.resize(header_bytes + static_cast<std::size_t>(length));
  if (auto w = state::replace_file(path, file); !w) return file_error(w.error());
  return {};
}

}  // namespace tavrik_session::secrets
