/*
 * Wraps the Noise XX HandshakeState in a Handshake that enforces turn order, message size and
 * one-way failure, then turns a complete handshake into a Session. begin draws a random ephemeral
 * secret and begin_for_testing takes a given one; both go through start, which builds the state
 * with an unkeyed cipher handle. Callers alternate write_message and read_message as is_my_turn
 * says until is_complete, then call finish on an rvalue, which splits the keys, opens a sealer and
 * an opener, and drops the state. A failed step marks the state failed, and every later step
 * refuses.
 */
#include "tavrik-crypto/noise.hpp"

#include <sodium/crypto_scalarmult_curve25519.h>
#include <sodium/utils.h>

#include <string>

#include "aead.hpp"
#include "noise_state.hpp"
#include "sodium.hpp"
#include "wipe.hpp"
#include "tavrik-crypto/random.hpp"

namespace tavrik_crypto::noise {
namespace {

CryptoError not_authenticated() { return CryptoError::handshake_failed(std::string(peer_not_authenticated)); }
CryptoError cannot_begin(std::string_view why) {
  return CryptoError::handshake_failed(fmt::format("could not begin: {}", why));
}
CryptoError cannot_write(std::string_view why) {
  return CryptoError::handshake_failed(fmt::format("could not write a message: {}", why));
}

// Bytes each message needs besides its payload: its tokens, plus the payload's tag once a key
// exists (messages 1 and 2).
constexpr std::size_t overhead[] = {32, 32 + 48 + 16, 48 + 16};

}  // namespace

// Derives the X25519 public key from the secret; the secret is copied into the returned pair.
KeyPair KeyPair::from_secret(const Key& secret) {
  detail::ensure_sodium();
  KeyPair pair{secret, {}};
  crypto_scalarmult_curve25519_base(pair.public_key.data(), secret.data());
  return pair;
}

// Every KeyPair, copies and temporaries included, zeroes its own secret when it is destroyed.
KeyPair::~KeyPair() { sodium_memzero(secret.data(), secret.size()); }

TransportKeys::~TransportKeys() {
  sodium_memzero(initiator_to_responder.data(), initiator_to_responder.size());
  sodium_memzero(responder_to_initiator.data(), responder_to_initiator.size());
}

Handshake::Handshake(std::unique_ptr<HandshakeState> state) : state_(std::move(state)) {}
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
Handshake::~Handshake() = default;

std::expected<Handshake, CryptoError> Handshake::begin(Role role, const KeyPair& local_static,
                                                       std::span<const std::uint8_t> prologue) {
  Key ephemeral;
  detail::WipeOnExit wipe(ephemeral);
  // WipeOnExit zeroes the ephemeral secret on both exits, whether randomness fails or start
  // returns.
  if (auto drawn = random_bytes(ephemeral); !drawn) return std::unexpected(cannot_begin(drawn.error().text()));
  return start(role, local_static, prologue, ephemeral);
}

Handshake Handshake::begin_for_testing(Role role, const KeyPair& local_static, std::span<const std::uint8_t> prologue,
                                       const Key& ephemeral_secret) {
  // A failure to start is reported through misuse instead of being returned.
  auto started = start(role, local_static, prologue, ephemeral_secret);
  if (!started) detail::misuse(started.error().text().c_str());
  return std::move(*started);
}

std::expected<Handshake, CryptoError> Handshake::start(Role role, const KeyPair& local_static,
                                                       std::span<const std::uint8_t> prologue,
                                                       const Key& ephemeral_secret) {
  // The handshake's own cipher handle is made here, so that a cipher library that cannot give one
  // fails the start rather than a message half-way.
  auto aead = detail::Aead::create(Key{});
  // A failure here is returned with the cipher library's own text.
  if (!aead) return std::unexpected(cannot_begin(aead.error()));
  return Handshake(std::make_unique<HandshakeState>(role, local_static, KeyPair::from_secret(ephemeral_secret),
                                                    prologue, std::move(*aead)));
}

// A handshake that has been finished or moved from has no state; it behaves as a failed one.
Role Handshake::role() const { return state_ ? state_->role : Role::Initiator; }
bool Handshake::has_failed() const { return !state_ || state_->failed; }
bool Handshake::is_complete() const { return !has_failed() && state_->next_message == 3; }
bool Handshake::is_my_turn() const {
  // The initiator writes messages 0 and 2 and the responder writes message 1; writes decides this
  // from the message's parity.
  return !has_failed() && state_->next_message < 3 && state_->writes(state_->next_message);
}

std::expected<void, CryptoError> Handshake::write_message(std::span<const std::uint8_t> payload,
                                                          std::vector<std::uint8_t>& out) {
  // Writing out of turn or after completion is refused without marking the handshake failed; only
  // a failed DH does that.
  if (has_failed()) return std::unexpected(cannot_write("an earlier step of the handshake failed"));
  HandshakeState& st = *state_;
  if (st.next_message == 3) return std::unexpected(cannot_write("the handshake is already complete"));
  if (!st.writes(st.next_message)) return std::unexpected(cannot_write("it is the other side's turn"));
  // Message 2 has 64 bytes of tokens and tag, so its payload may be at most max_message_size minus
  // 64.
  if (overhead[st.next_message] + payload.size() > max_message_size)
    return std::unexpected(cannot_write("the message would be longer than 65535 bytes"));
  const std::size_t at = out.size();
  if (!st.write(payload, out)) {
    // Only a DH with a key the peer sent can fail here: the peer's fault, not ours.
    out.resize(at);
    st.failed = true;
    return std::unexpected(not_authenticated());
  }
  // next_message advances only after a step has succeeded.
  ++st.next_message;
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> Handshake::read_message(std::span<const std::uint8_t> message) {
  if (has_failed()) return std::unexpected(not_authenticated());
  HandshakeState& st = *state_;
  std::vector<std::uint8_t> payload;
  // Unlike write_message, a read that is out of turn, after completion, oversized, or whose tokens
  // or tags do not check marks the handshake failed.
  const bool ok = st.next_message < 3 && !st.writes(st.next_message) &&
                  message.size() <= max_message_size && st.read(message, payload);
  if (!ok) {
    st.failed = true;
    return std::unexpected(not_authenticated());
  }
  ++st.next_message;
  return payload;
}

// Stays empty until the peer's static key has been read, and is empty again once finish has taken
// the state.
std::optional<Key> Handshake::remote_static() const { return state_ ? state_->rs : std::nullopt; }

// Before completion this is the running hash, not the final one; after finish it is all zeros.
Digest Handshake::handshake_hash() const { return state_ ? state_->ss.h() : Digest{}; }

std::expected<Finished, CryptoError> Handshake::finish() && {
  if (!is_complete()) return std::unexpected(CryptoError::handshake_failed("the handshake is not complete"));
  // XX always carries the peer's key in a fixed-size field; the check stays for a future pattern.
  if (!state_->rs) return std::unexpected(CryptoError::handshake_failed("the peer presented no long-term key"));
  // The keys are shared by the sealer and the opener made below.
  auto keys = std::make_shared<TransportKeys>();
  state_->ss.split(*keys);
  keys->role = state_->role;
  auto cannot_open = [](const std::string& why) {
    return std::unexpected(CryptoError::handshake_failed(fmt::format("could not open the session: {}", why)));
  };
  // There are two separate contexts, one for each direction, keyed with the split keys' sending()
  // and receiving().
  auto sending = detail::Aead::create(keys->sending());
  if (!sending) return cannot_open(sending.error());
  auto receiving = detail::Aead::create(keys->receiving());
  if (!receiving) return cannot_open(receiving.error());
  std::shared_ptr<const TransportKeys> shared = std::move(keys);
  // The peer's static key, the device id derived from it and the final handshake hash are read
  // before the state is reset.
  Finished done{Session{Sealer(shared, std::move(*sending)), Opener(shared, std::move(*receiving))}, *state_->rs,
                identity::DeviceId::from_public_key(*state_->rs), state_->ss.h()};
  // After this the handshake reports itself failed, and the split keys live only in the session.
  state_.reset();
  return done;
}

}  // namespace tavrik_crypto::noise
