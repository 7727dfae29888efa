#pragma once
// The Noise handshake "Noise_XX_25519_ChaChaPoly_SHA256" and the transport halves it yields.
//
// Driving a handshake (the network side frames each message with its own 2-byte length):
//
//   auto hs = Handshake::begin(Role::Initiator, KeyPair{identity.static_secret, identity.public_key},
//                              prologue);                      // fresh ephemeral key
//   while (!hs->is_complete()) {
//     if (hs->is_my_turn()) hs->write_message({}, out);      // appends ≤ 65535 bytes
//     else hs->read_message(received);                        // gives the peer's payload
//   }
//   auto done = std::move(*hs).finish();                      // Session, peer key, id, hash
//
// XX runs initiator → responder → initiator; with empty payloads the messages are 32, 96 and 64
// bytes. A handshake whose step failed refuses every further step. Every message the peer sent
// that is rejected for any reason (too short, too long, not its turn, a failed decryption, a peer
// key of low order) gives HandshakeFailed with `peer_not_authenticated`; a low-order key that
// only shows when this side computes its own next message is refused the same way.
//
// Transport records, one per call: [L: u16 big-endian][ChaCha20-Poly1305(plaintext) ‖ 16-byte tag]
// with L = plaintext + 16, so 16 ≤ L ≤ 65535 and a record carries at most 65519 bytes. The nonce
// is 4 zero bytes ‖ the 64-bit little-endian counter, the associated data empty. The initiator
// seals with the split's first key and opens with the second; the responder the other way round.
// Sending: Sealer::seal_one appends a record to a buffer (seal_into writes into one sized ahead;
// the form taking pieces seals, say, a frame header and its body as one record without joining
// them first). Receiving: read the 2-byte L, wait for L more bytes, then Opener::open_into (into
// a buffer of the caller's, possibly in place) or open_one (appending to a vector).
//
// The two halves of a Session share only the read-only keys and each keeps its own counter, so
// one thread may seal while another opens, with no lock. A single half is not for two threads.
// Records are sealed and opened by libgcrypt (which picks the processor's fastest code at run
// time), one reused cipher context per half (and one more on the half's second thread, which takes
// a share of each large batch); the key exchange runs on libsodium's X25519.
// Passing a plaintext or an output buffer outside the sizes stated below is a bug in the caller
// and stops the program; nothing a peer sends can cause it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-crypto/error.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-crypto/identity.hpp"

struct gcry_cipher_handle;  // libgcrypt's gcry_cipher_hd_t

namespace tavrik_crypto::detail {

// One ChaCha20-Poly1305 (IETF, RFC 8439) cipher handle of libgcrypt, keyed once and reused: each
// record only sets its nonce (4 zero bytes ‖ the 64-bit counter, little-endian), so sealing and
// opening allocate nothing. One handle serves one thread.
class Aead {
 public:
  Aead() = default;
  Aead(Aead&& other) noexcept;
  Aead& operator=(Aead&& other) noexcept;
  ~Aead();  // libgcrypt wipes the key as it closes the handle

  // A handle keyed with `key`; the error is libgcrypt's reason.
  static std::expected<Aead, std::string> create(const std::array<std::uint8_t, 32>& key);
  void rekey(const std::array<std::uint8_t, 32>& key);

  // Writes `length` (at most 65535) + 16 bytes to `out`, which may be `plaintext` itself.
  void seal(std::uint64_t nonce, std::span<const std::uint8_t> ad, const std::uint8_t* plaintext, std::size_t length,
            std::uint8_t* out);
  // The same for a plaintext given in pieces (together `length` bytes), none of which may overlap
  // `out`: each is encrypted straight from where it lies.
  void seal(std::uint64_t nonce, std::span<const std::uint8_t> ad, std::span<const std::span<const std::uint8_t>> pieces,
            std::size_t length, std::uint8_t* out);
  // Opens `length` (16 to 65535) bytes into `length` − 16 bytes at `out`, which may be
  // `ciphertext` itself. False when the tag does not match; `out` is then wiped.
  bool open(std::uint64_t nonce, std::span<const std::uint8_t> ad, const std::uint8_t* ciphertext,
            std::size_t length, std::uint8_t* out);

 private:
  explicit Aead(gcry_cipher_handle* handle) : handle_(handle) {}
  gcry_cipher_handle* handle_ = nullptr;
};

class SecondCore;

}  // namespace tavrik_crypto::detail

namespace tavrik_crypto::noise {

using Key = std::array<std::uint8_t, 32>;

inline constexpr std::string_view protocol_name = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t max_message_size = 65535;  // handshake messages and record bodies
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t record_header_size = 2;
inline constexpr std::size_t max_record_plaintext = max_message_size - tag_size;  // 65519
// No record is sealed or opened with this counter value, so a direction carries at most 2^64 − 1.
inline constexpr std::uint64_t nonce_limit = UINT64_MAX;

inline constexpr std::string_view peer_not_authenticated =
    "the peer could not be authenticated. Either it is not Tavrik, or something between the two "
    "machines altered the connection";

// The bytes one record of `plaintext_size` bytes takes on the wire, length field included.
constexpr std::size_t record_size(std::size_t plaintext_size) {
  return record_header_size + plaintext_size + tag_size;
}

enum class Role : std::uint8_t { Initiator = 0, Responder = 1 };

// An X25519 key pair; the secret is kept unclamped (X25519 clamps a copy at each use). Every
// copy wipes its secret when it goes, temporaries included.
struct KeyPair {
  Key secret{};
  Key public_key{};
  static KeyPair from_secret(const Key& secret);
  ~KeyPair();
};

// The two keys of the split and which one this side sends with; never changed once made.
struct TransportKeys {
  Key initiator_to_responder{};
  Key responder_to_initiator{};
  Role role = Role::Initiator;

  const Key& sending() const { return role == Role::Initiator ? initiator_to_responder : responder_to_initiator; }
  const Key& receiving() const { return role == Role::Initiator ? responder_to_initiator : initiator_to_responder; }
  ~TransportKeys();
};

class Handshake;

// A batch of at least this many plaintext bytes (and two records) is shared between the calling
// thread and a second thread of the half's own, so that it seals or opens in about half the time
// of one core; smaller batches stay on the calling thread. Two full records are enough: a
// tunnel's batches are a window's quarter or so, and each one's time is part of the time before
// its acknowledgement lets the sender go on.
inline constexpr std::size_t shared_batch_bytes = 64 * 1024;

// One record of a batch to seal: `length` (at most 65519) plaintext bytes at `plaintext` into the
// record_size(length) bytes at `out`. The plaintext may lie where the record's body goes
// (out + record_header_size), sealing in place, but must not overlap the record otherwise. A
// record whose plaintext lies in several places gives them as `pieces` (together `length` bytes,
// none overlapping the record), and `plaintext` is then not read: no gathering copy is made.
struct SealJob {
  const std::uint8_t* plaintext = nullptr;
  std::size_t length = 0;
  std::uint8_t* out = nullptr;
  std::span<const std::span<const std::uint8_t>> pieces = {};
};

// One record of a batch to open: its body (the `length` bytes after its length field) into the
// length − 16 bytes at `out`, which may be `body` itself but must not overlap it otherwise.
struct OpenJob {
  const std::uint8_t* body = nullptr;
  std::size_t length = 0;
  std::uint8_t* out = nullptr;
};

// The sending half.
class Sealer {
 public:
  // Stops the program when libgcrypt cannot make the cipher context, which only a lack of memory
  // or a libgcrypt without ChaCha20-Poly1305 causes; Handshake::finish reports that instead.
  explicit Sealer(std::shared_ptr<const TransportKeys> keys);

  // Appends one record of `plaintext` (at most 65519 bytes) to `out` and advances the nonce.
  // Fails with NonceExhausted, appending nothing, when the nonce has reached 2^64 − 1.
  std::expected<void, CryptoError> seal_one(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
  // The same for a plaintext given in pieces (together at most 65519 bytes), sealed as one record.
  std::expected<void, CryptoError> seal_one(std::span<const std::span<const std::uint8_t>> pieces,
                                            std::vector<std::uint8_t>& out);
  // Writes one record into the first record_size(plaintext.size()) bytes of `out` (which must be
  // that long and must not overlap the plaintext); gives the count written.
  std::expected<std::size_t, CryptoError> seal_into(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
  // Seals the records of `jobs` in order under the next nonces, sharing a batch of at least
  // shared_batch_bytes with a second thread (started on first use; without one the caller's
  // thread seals it all). Fails with NonceExhausted, sealing nothing, when the nonces left do not
  // cover the batch.
  std::expected<void, CryptoError> seal_batch(std::span<const SealJob> jobs);

  // Has the half's second thread run `task(arg)` once it has no records to seal, and returns at
  // once: a caller hands it work that may overlap its own next batch (a send of this one, say).
  // False, running nothing, when the half has no second thread (one starts with the first shared
  // batch). One at a time: wait_aside() before the next, and before anything the task uses goes.
  bool aside(void (*task)(void*), void* arg);
  // Returns once the task given to aside() has run (at once when there is none); one the second
  // thread has not begun is taken back and run on the calling thread.
  void wait_aside();

  std::uint64_t nonce() const { return nonce_; }
  // Tests only: lets a test reach the end of the nonce space.
  void set_nonce_for_testing(std::uint64_t nonce) { nonce_ = nonce; }

  Sealer(Sealer&&) noexcept;
  Sealer& operator=(Sealer&&) noexcept;
  ~Sealer();

 private:
  friend class Handshake;
  Sealer(std::shared_ptr<const TransportKeys> keys, detail::Aead aead);

  std::shared_ptr<const TransportKeys> keys_;
  detail::Aead aead_;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<detail::SecondCore> second_;
  bool second_refused_ = false;  // the thread could not be started: no further attempts
};

// The receiving half.
class Opener {
 public:
  // Stops the program when the cipher context cannot be made, as Sealer's does.
  explicit Opener(std::shared_ptr<const TransportKeys> keys);

  // Opens the next record. `body` is the L bytes after the record's length field; the plaintext
  // (L − 16 bytes) goes to the start of `out`, which must hold that many and may start at the
  // same address as `body` (decrypting in place) but must not overlap it otherwise. Gives the
  // plaintext length and advances the nonce, or DecryptFailed when L < 16, L > 65535, the nonce
  // has reached 2^64 − 1 or the record does not authenticate (the nonce then stays).
  std::expected<std::size_t, CryptoError> open_into(std::span<const std::uint8_t> body, std::span<std::uint8_t> out);
  // The same, appending the plaintext to `out` (`body` must not lie inside `out`).
  std::expected<std::size_t, CryptoError> open_one(std::span<const std::uint8_t> body, std::vector<std::uint8_t>& out);
  // Opens the records of `jobs` in order, a large batch on two threads as Sealer::seal_batch
  // does. Gives how many opened before the first that open_into would refuse; the nonce advances
  // past those only, so that opening the refused one again gives its error. The refused record's
  // output is wiped; records after it may have been opened into their outputs all the same.
  std::size_t open_batch(std::span<const OpenJob> jobs);

  // As Sealer's: the second thread runs `task(arg)` once it has no records to open.
  bool aside(void (*task)(void*), void* arg);
  void wait_aside();

  std::uint64_t nonce() const { return nonce_; }
  void set_nonce_for_testing(std::uint64_t nonce) { nonce_ = nonce; }

  Opener(Opener&&) noexcept;
  Opener& operator=(Opener&&) noexcept;
  ~Opener();

 private:
  friend class Handshake;
  Opener(std::shared_ptr<const TransportKeys> keys, detail::Aead aead);

  std::shared_ptr<const TransportKeys> keys_;
  detail::Aead aead_;
  std::uint64_t nonce_ = 0;
  std::unique_ptr<detail::SecondCore> second_;
  bool second_refused_ = false;
};

// Both halves of a finished handshake; move each to the thread that uses it.
struct Session {
  Sealer sealer;
  Opener opener;
};

// What a completed handshake gives, in this order.
struct Finished {
  Session session;
  Key peer_static;
  identity::DeviceId peer_id;  // DeviceId::from_public_key(peer_static)
  Digest handshake_hash;       // the binding of password proofs and the source of the comparison words
};

struct HandshakeState;  // the Noise HandshakeState, defined with the implementation

class Handshake {
 public:
  // Starts a handshake with a fresh random ephemeral key. Fails ("could not begin: …") only when
  // the operating system gives no random bytes or libgcrypt no cipher context.
  static std::expected<Handshake, CryptoError> begin(Role role, const KeyPair& local_static,
                                                     std::span<const std::uint8_t> prologue);
  // Tests only: the same with a fixed ephemeral secret, to reproduce published vectors.
  static Handshake begin_for_testing(Role role, const KeyPair& local_static, std::span<const std::uint8_t> prologue,
                                     const Key& ephemeral_secret);

  Handshake(Handshake&&) noexcept;
  Handshake& operator=(Handshake&&) noexcept;
  ~Handshake();

  Role role() const;
  bool is_my_turn() const;   // false once complete or failed
  bool is_complete() const;  // all three messages written or read
  bool has_failed() const;

  // Appends this side's next message, carrying `payload`, to `out`. Fails (appending nothing)
  // with HandshakeFailed "could not write a message: …" when it is not this side's turn or the
  // message would exceed 65535 bytes, and with `peer_not_authenticated` for a low-order peer key.
  std::expected<void, CryptoError> write_message(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out);
  // Takes the peer's next message; gives the payload it carried (decrypted and hashed; callers
  // that expect none just ignore it).
  std::expected<std::vector<std::uint8_t>, CryptoError> read_message(std::span<const std::uint8_t> message);

  // The peer's static key once its message carrying it has been read.
  std::optional<Key> remote_static() const;
  // The running handshake hash; final once the handshake is complete.
  Digest handshake_hash() const;

  // Splits a completed handshake into the transport halves; "the handshake is not complete"
  // otherwise. A finished (or moved-from) handshake acts as a failed one from then on.
  std::expected<Finished, CryptoError> finish() &&;

 private:
  explicit Handshake(std::unique_ptr<HandshakeState> state);
  static std::expected<Handshake, CryptoError> start(Role role, const KeyPair& local_static,
                                                     std::span<const std::uint8_t> prologue,
                                                     const Key& ephemeral_secret);
  std::unique_ptr<HandshakeState> state_;
};

}  // namespace tavrik_crypto::noise
