// Establishing the secure transport: opening bytes, the Noise XX handshake over 2-byte framing,
// and the expected-machine check.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "tavrik-base/bytes.hpp"
#include "tavrik-crypto/words.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace tavrik_net::secure {
namespace {

using tavrik_crypto::CryptoError;
namespace noise = tavrik_crypto::noise;

// fill_to grows the buffer by this much for each read, then trims it back to what arrived.
constexpr std::size_t handshake_read_piece = 8192;

// The prologue is fixed on both sides, never taken from what arrived: a peer that sent other
// opening bytes has been refused before it matters.
std::array<std::uint8_t, 41> prologue() {
  // The opening bytes come first, followed by the protocol name.
  std::array<std::uint8_t, 41> p{};
  std::copy(opening_bytes.begin(), opening_bytes.end(), p.begin());
  std::copy(noise::protocol_name.begin(), noise::protocol_name.end(), p.begin() + opening_bytes.size());
  return p;
}

// A failed write keeps its operating-system error but names the step it interrupted.
NetError renamed_io(NetError error, const char* what) {
  // Any error that is not Io passes through unchanged.
  if (const auto* io = error.get<NetError::Io>()) return NetError::io(what, io->os);
  return error;
}

}  // namespace

// Turns a cryptography failure into a plain message error carrying the library's text.
NetError crypto(const CryptoError& error) { return NetError::message(error.text()); }

// Checks run from the longest match down. All nine bytes matching is accepted. Eight matching is a
// version mismatch, naming byte 8. Five matching is an older release. After that come HTTP
// methods, then a TLS handshake record, whose first byte is 0x16.
std::optional<NetError> classify_opening(std::span<const std::uint8_t, 9> got) {
  auto starts = [&](std::string_view prefix) { return std::memcmp(got.data(), prefix.data(), prefix.size()) == 0; };
  if (std::equal(got.begin(), got.end(), opening_bytes.begin())) return std::nullopt;
  if (std::equal(got.begin(), got.begin() + 8, opening_bytes.begin())) {
    return NetError::message(fmt::format(
        "the other machine is running a different version of Tavrik's encryption (it asked for version {}, this "
        "build speaks version {}). Both machines need the same release.",
        got[8], encryption_version));
  }
  if (std::equal(got.begin(), got.begin() + 5, opening_bytes.begin())) {
    return NetError::message(
        "the other machine is running a release of Tavrik from before sessions were encrypted, and this one will not "
        "carry a desktop in the clear. Update it.");
  }
  if (starts("GET ") || starts("POST") || starts("HEAD")) {
    return NetError::message("something sent an HTTP request to this port. It is not Tavrik.");
  }
  if (got[0] == 0x16) return NetError::message("something started a TLS handshake on this port. It is not Tavrik.");
  return NetError::message("whatever answered on that address is not Tavrik");
}

std::expected<void, NetError> Incoming::fill_to(transport::TransportReader& reader, std::size_t count,
                                                Deadline deadline) {
  // Loops until at least count unconsumed bytes are buffered. Any bytes beyond count are kept for
  // later.
  while (bytes_.size() - offset_ < count) {
    // One clock reading decides both whether time is left and how much: a remaining time of
    // zero never reaches the socket, where it would mean "wait forever".
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(NetError::timed_out());
    std::size_t old = bytes_.size();
    // Grown before the read and trimmed after it, so bytes_ ends holding only bytes that actually
    // arrived.
    bytes_.resize(old + handshake_read_piece);
    // deadline - now is positive here, because the check above would have returned otherwise.
    auto got = reader.recv(std::span(bytes_).subspan(old), deadline - now);
    bytes_.resize(old + (got ? *got : 0));
    if (!got) {
      if (got.error().is<NetError::TimedOut>()) continue;  // the deadline check decides
      return std::unexpected(std::move(got.error()));
    }
    // A read of 0 means the stream ended before count bytes arrived.
    if (*got == 0) {
      return std::unexpected(
          NetError::link_closed("the other machine closed the connection during the secure handshake"));
    }
  }
  return {};
}

std::vector<std::uint8_t> Incoming::into_reader() && {
  // Bytes the handshake already consumed are dropped. What remains arrived behind the last
  // handshake message and becomes the record reader's first input.
  bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset_));
  offset_ = 0;
  return std::move(bytes_);
}

std::expected<SecureTransport, NetError> SecureTransport::establish(std::unique_ptr<transport::Transport> inner,
                                                                    const SecureOptions& options) {
  // The facts and the peer are read before split and the reset, since inner is released right
  // after.
  auto facts = inner->facts();
  std::string_view inner_name = inner->name();
  std::string peer = inner->peer();
  auto halves = inner->split();
  inner.reset();
  // Checked only after the reset, so the inner transport is released whatever split returned.
  if (!halves) return std::unexpected(std::move(halves.error()));
  auto& reader = *halves->reader;
  auto& writer = *halves->writer;

  // One deadline covers the opening bytes and every handshake message that is read.
  auto deadline = std::chrono::steady_clock::now() + options.handshake_timeout;

  const auto& identity = *options.identity;
  // The host answers the handshake; any other role starts it.
  auto role = options.role == role_host ? noise::Role::Responder : noise::Role::Initiator;
  auto prologue_bytes = prologue();
  auto handshake = noise::Handshake::begin(role, noise::KeyPair{identity.static_secret, identity.public_key},
                                           prologue_bytes);
  if (!handshake) return std::unexpected(crypto(handshake.error()));

  // Both sides speak first, so neither waits for the other.
  if (auto sent = writer.send(opening_bytes); !sent) {
    return std::unexpected(renamed_io(std::move(sent.error()), "send the opening bytes"));
  }
  Incoming incoming;
  if (auto filled = incoming.fill_to(reader, opening_bytes.size(), deadline); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  // The first nine unconsumed bytes are judged before anything else from the peer is read. A
  // refusal ends establish with its message.
  if (auto refused = classify_opening(incoming.unconsumed().first<9>())) return std::unexpected(std::move(*refused));
  incoming.consume(opening_bytes.size());

  std::vector<std::uint8_t> message;
  while (!handshake->is_complete()) {
    if (handshake->is_my_turn()) {
      // Two placeholder bytes for the length, filled in once the handshake has added its message
      // behind them.
      message.assign(2, 0);
      if (auto written = handshake->write_message({}, message); !written) {
        return std::unexpected(crypto(written.error()));
      }
      // The prefix counts only what follows it: a message that grew to 50 bytes gets the prefix
      // 48.
      tavrik_base::store_be16(message.data(), static_cast<std::uint16_t>(message.size() - 2));
      if (auto sent = writer.send(message); !sent) {
        return std::unexpected(renamed_io(std::move(sent.error()), "send a handshake message"));
      }
    } else {
      if (auto filled = incoming.fill_to(reader, 2, deadline); !filled) return std::unexpected(std::move(filled.error()));
      // Read as big-endian, so one handshake message can be up to 65535 bytes.
      std::size_t length = tavrik_base::load_be16(incoming.unconsumed().data());
      incoming.consume(2);
      if (auto filled = incoming.fill_to(reader, length, deadline); !filled) {
        return std::unexpected(std::move(filled.error()));
      }
      // A payload the peer carried is decrypted and hashed by the handshake, then ignored.
      auto read = handshake->read_message(incoming.unconsumed().first(length));
      if (!read) return std::unexpected(crypto(read.error()));
      incoming.consume(length);
    }
  }

  // finish consumes the handshake and yields the session's opener and sealer, the peer's static
  // key and identity, and the handshake hash.
  auto finished = std::move(*handshake).finish();
  if (!finished) return std::unexpected(crypto(finished.error()));

  // The check follows the completed handshake, so an initiator facing the wrong machine has
  // already sent its third message.
  if (options.expected && *options.expected != finished->peer_id) {
    const auto& asked = *options.expected;
    const auto& answered = finished->peer_id;
    // Twelve digits that agree would show nothing wrong: the whole fingerprints show what differs.
    const bool same_digits = asked.short_id() == answered.short_id();
    // Example: when the short ids differ, the message names both of them. When they share the
    // twelve digits, it names the asked fingerprint and the answering machine's short id and
    // fingerprint.
    return std::unexpected(NetError::message(fmt::format(
        "this is not the machine you asked for. You asked for {}, and the machine that answered is {}. Either the "
        "address now belongs to a different computer, or something is impersonating it.",
        same_digits ? "fingerprint " + asked.fingerprint() : asked.short_id(),
        same_digits ? fmt::format("{}, with the same twelve digits but fingerprint {}", answered.short_id(),
                                  answered.fingerprint())
                    : answered.short_id())));
  }

  SecureTransport out;
  out.peer_ = std::move(peer);
  // The reader starts with the bytes that already arrived behind the handshake, so none of them is
  // lost.
  out.reader_ = std::make_unique<SecureReader>(std::move(halves->reader), std::move(finished->session.opener),
                                               std::move(incoming).into_reader());
  out.writer_ = std::make_unique<SecureWriter>(std::move(halves->writer), std::move(finished->session.sealer));
  out.facts_ = facts;
  // The inner transport's facts are kept; they are only marked as encrypted.
  out.facts_.encrypted = true;
  out.inner_name_ = inner_name;
  out.peer_static_ = finished->peer_static;
  out.peer_id_ = finished->peer_id;
  out.handshake_hash_ = finished->handshake_hash;
  return out;
}

std::expected<transport::Halves, NetError> SecureTransport::split() {
  // The halves can be taken only once. A second split finds them already moved out.
  if (!reader_ || !writer_) {
    return std::unexpected(NetError::failed("split an encrypted transport", "it has already been split"));
  }
  return transport::Halves{std::move(reader_), std::move(writer_)};
}

std::string SecureTransport::short_authentication_string() const {
  // Derived from the handshake hash, so both ends of the same handshake compute the same string.
  return tavrik_crypto::noise::short_authentication_string(handshake_hash_);
}

}  // namespace tavrik_net::secure
