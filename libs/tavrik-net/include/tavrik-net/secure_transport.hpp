#pragma once
// The encrypted, authenticated stream every session runs over. `establish` exchanges nine opening
// bytes that recognise a foreign or outdated peer, runs "Noise_XX_25519_ChaChaPoly_SHA256" with
// both machines' identity keys, and optionally refuses a machine other than the one expected.
// The connecting side is the Noise initiator, the host the responder.
//
// Wire: opening bytes "TVRIKSEC" 0x01 from both sides before either reads; each handshake message
// as [u16 BE length][message]; then records [u16 BE L][ciphertext ‖ 16-byte tag], L = plaintext
// + 16, at most 65519 plaintext bytes per record. The reader treats the plaintext as one stream.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tavrik-crypto/error.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-crypto/noise.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_net::secure {

using transport::Duration;
using Deadline = std::chrono::steady_clock::time_point;

inline constexpr std::uint8_t encryption_version = 1;
inline constexpr std::array<std::uint8_t, 9> opening_bytes = {'T', 'V', 'R', 'I', 'K', 'S', 'E', 'C', encryption_version};
inline constexpr std::uint8_t role_connecting = 0;  // the Noise initiator
inline constexpr std::uint8_t role_host = 1;        // the Noise responder

struct SecureOptions {
  Duration handshake_timeout = std::chrono::seconds(10);  // the whole of `establish`
  std::shared_ptr<const tavrik_crypto::identity::Identity> identity;
  std::uint8_t role = role_connecting;
  std::optional<tavrik_crypto::identity::DeviceId> expected;
};

// Every crypto error leaves the secure transport as `NetError::Message` with its text.
NetError crypto(const tavrik_crypto::CryptoError& error);

// The refusal for nine opening bytes that are not ours, or nothing when they are.
std::optional<NetError> classify_opening(std::span<const std::uint8_t, 9> received);

// The input buffer of `establish`.
class Incoming {
 public:
  Incoming() { bytes_.reserve(1024); }

  // Reads in pieces of at most 8192 bytes until `count` unconsumed bytes are present.
  std::expected<void, NetError> fill_to(transport::TransportReader& reader, std::size_t count, Deadline deadline);
  std::span<const std::uint8_t> unconsumed() const { return std::span(bytes_).subspan(offset_); }
  void consume(std::size_t n) { offset_ += n; }
  // What the peer sent after its last handshake message, for the reader to return first.
  std::vector<std::uint8_t> into_reader() &&;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

class SecureReader final : public transport::TransportReader {
 public:
  SecureReader(std::unique_ptr<transport::TransportReader> inner, tavrik_crypto::noise::Opener opener,
               std::vector<std::uint8_t> already_received);
  // Waits for a read still going on the second thread.
  ~SecureReader() override;
  SecureReader(const SecureReader&) = delete;
  SecureReader& operator=(const SecureReader&) = delete;

  std::expected<std::size_t, NetError> recv(std::span<std::uint8_t> buffer, Duration timeout) override;
  void shutdown_both() override { inner_->shutdown_both(); }

 private:
  // Opens the first complete record into `out` when it fits there, else into the decrypted
  // buffer. Gives the count put into `out`, or nothing when no complete record is buffered.
  std::expected<std::optional<std::size_t>, NetError> open_buffered(std::span<std::uint8_t> out);
  // Opens as many complete records as fit into `out` one after another, a large batch on two
  // cores. Gives the count put into `out`; 0 when none fits or the first would not open
  // (open_buffered then deals with it).
  std::size_t open_many(std::span<std::uint8_t> out);
  // While a stream is busy, the opener's second thread reads what is waiting into ahead_ (behind
  // room for the unfinished record), so that the next read overlaps this one's opening and use.
  void read_ahead();
  // Takes what the read ahead brought: true when it gave bytes (now in encrypted_), an error or
  // the peer's close (in `got`); false when it found nothing and the caller reads as before.
  bool take_ahead(std::expected<std::size_t, NetError>& got);
  static void read_aside(void* reader);

  std::unique_ptr<transport::TransportReader> inner_;
  tavrik_crypto::noise::Opener opener_;
  std::vector<std::uint8_t> encrypted_;  // its size is the capacity; [begin_, end_) is unconsumed
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t read_piece_;  // what the next read asks for; grows while reads fill it
  std::vector<std::uint8_t> decrypted_;  // plaintext that did not fit the caller's buffer
  std::size_t decrypted_pos_ = 0;
  std::vector<tavrik_crypto::noise::OpenJob> jobs_;  // the records being opened at once
  std::vector<std::uint8_t> ahead_;                  // the read ahead's buffer; swapped with encrypted_
  std::size_t ahead_piece_ = 0;                      // what it asks for
  bool ahead_pending_ = false;
  bool busy_ = false;  // the last read brought much
  std::optional<std::expected<std::size_t, NetError>> ahead_got_;
};

class SecureWriter final : public transport::TransportWriter {
 public:
  SecureWriter(std::unique_ptr<transport::TransportWriter> inner, tavrik_crypto::noise::Sealer sealer);
  // Waits for the send of the last large batch, if it is still going.
  ~SecureWriter() override;
  SecureWriter(const SecureWriter&) = delete;
  SecureWriter& operator=(const SecureWriter&) = delete;

  std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) override;
  // Seals straight from the caller's parts: no concatenated copy of the plaintext is made. A
  // large batch, once sealed, is sent by the sealer's second thread while the caller goes on (it
  // no longer needs the parts); the next send waits for that one, and a failure of it is
  // returned by the next send and every later one. Order on the wire is the order of the calls.
  std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) override;
  // Waits for a send still going first.
  void close() override;
  std::expected<void, NetError> set_stall_limit(Duration limit) override;
  // No send of a large batch on the second thread waits to be settled (it may still be going; the
  // next send would wait for it), no send failed, and the connection underneath takes a small
  // send at once.
  bool sends_at_once() const override;

 private:
  // Seals the records in jobs_ and sends them in order.
  std::expected<void, NetError> seal_and_send();
  // Waits for the send left to the second thread; gives the failure of any send so far.
  std::expected<void, NetError> settle();
  static void send_aside(void* writer);

  std::unique_ptr<transport::TransportWriter> inner_;
  tavrik_crypto::noise::Sealer sealer_;
  // Two output buffers, taken in turn, so that one is sealed into while the other is being sent;
  // their contents need no clearing, so they are never zero-filled.
  std::unique_ptr<std::uint8_t[]> out_[2];
  std::size_t out_capacity_[2] = {0, 0};
  int current_ = 0;
  bool aside_pending_ = false;  // the second thread is given (or is doing) the send of aside_bytes_
  std::span<const std::uint8_t> aside_bytes_;
  std::expected<void, NetError> aside_sent_;
  std::optional<NetError> failed_;  // a send that failed: the stream cannot go on after it
  std::vector<tavrik_crypto::noise::SealJob> jobs_;  // the records of the batch being sealed
  // Where the plaintext of each record that spans parts lies, in pieces the jobs point into.
  std::vector<std::span<const std::uint8_t>> pieces_;
};

class SecureTransport final : public transport::Transport {
 public:
  // Blocks until the handshake is done, refused or out of time; sends are not bounded by the
  // time-out, reads are.
  static std::expected<SecureTransport, NetError> establish(std::unique_ptr<transport::Transport> inner,
                                                            const SecureOptions& options);

  SecureTransport(SecureTransport&&) noexcept = default;
  SecureTransport& operator=(SecureTransport&&) noexcept = default;

  // "noise/tcp" over TCP, "noise" over anything else.
  std::string_view name() const override { return inner_name_ == "tcp" ? "noise/tcp" : "noise"; }
  transport::TransportFacts facts() const override { return facts_; }
  std::string peer() const override { return peer_; }
  std::expected<transport::Halves, NetError> split() override;

  const tavrik_crypto::identity::DeviceId& peer_id() const { return peer_id_; }
  const tavrik_crypto::noise::Key& peer_static() const { return peer_static_; }
  // The binding of password proofs.
  const tavrik_crypto::Digest& handshake_hash() const { return handshake_hash_; }
  // Six words both machines show, from the handshake hash.
  std::string short_authentication_string() const;

 private:
  SecureTransport() = default;

  std::string peer_;
  std::unique_ptr<SecureReader> reader_;
  std::unique_ptr<SecureWriter> writer_;
  transport::TransportFacts facts_;
  std::string_view inner_name_;
  tavrik_crypto::noise::Key peer_static_{};
  tavrik_crypto::identity::DeviceId peer_id_;
  tavrik_crypto::Digest handshake_hash_{};
};

}  // namespace tavrik_net::secure
