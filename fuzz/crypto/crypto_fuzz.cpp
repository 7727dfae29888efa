// Everything the crypto library reads from outside: verifier lines and typed identifiers (from
// files and people), handshake messages and record bodies (from the network). The first byte
// picks the reader; the rest is its input.

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "tavrik-crypto/hex.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-crypto/noise.hpp"
#include "tavrik-crypto/password.hpp"

namespace {

using namespace tavrik_crypto;

void check(bool ok) {
  if (!ok) std::abort();
}

noise::KeyPair keys(std::uint8_t b) {
  noise::Key secret;
  secret.fill(b);
  return noise::KeyPair::from_secret(secret);
}

noise::Handshake fixed(noise::Role role) {
  const std::uint8_t p[] = {'T', 'V', 'R', 'I', 'K'};
  const bool initiator = role == noise::Role::Initiator;
  return noise::Handshake::begin_for_testing(role, keys(initiator ? 1 : 2), p, keys(initiator ? 3 : 4).secret);
}

void text_readers(std::string_view text) {
  if (auto v = password::PasswordVerifier::from_line(text)) {
    check(password::PasswordVerifier::from_line(v->to_line()) == v);
  }
  if (auto id = identity::DeviceId::parse_fingerprint(text)) {
    check(identity::DeviceId::parse_fingerprint(id->fingerprint()) == id);
  }
  if (auto n = identity::DeviceId::parse_short_id(text)) check(*n < 1'000'000'000'000ULL);
  if (auto bytes = from_hex(text)) check(bytes->size() * 2 <= text.size());
}

// A responder takes message 1 from the peer, answers, then takes message 3; an initiator takes
// message 2 after its own first message. Lengths come from the input as on the wire.
void handshake_reader(std::span<const std::uint8_t> data, bool as_responder) {
  auto next = [&data]() -> std::span<const std::uint8_t> {
    if (data.size() < 2) return {};
    const std::size_t n = std::min<std::size_t>(data.size() - 2, (std::size_t{data[0]} << 8) | data[1]);
    auto message = data.subspan(2, n);
    data = data.subspan(2 + n);
    return message;
  };
  std::vector<std::uint8_t> out;
  if (as_responder) {
    auto r = fixed(noise::Role::Responder);
    if (!r.read_message(next())) return;
    if (!r.write_message({}, out)) return;
    if (r.read_message(next())) check(r.is_complete() && std::move(r).finish().has_value());
  } else {
    auto i = fixed(noise::Role::Initiator);
    check(i.write_message({}, out).has_value());
    if (i.read_message(next())) check(i.is_my_turn());
  }
}

void record_opener(std::span<const std::uint8_t> body) {
  // A real session's receiving half, fed a record body the peer did not seal.
  auto i = fixed(noise::Role::Initiator);
  auto r = fixed(noise::Role::Responder);
  std::vector<std::uint8_t> m;
  for (int step = 0; step < 3; ++step) {
    m.clear();
    check((step % 2 == 0 ? i : r).write_message({}, m).has_value());
    check((step % 2 == 0 ? r : i).read_message(m).has_value());
  }
  auto session = std::move(r).finish().value().session;
  std::vector<std::uint8_t> plain;
  check(!session.opener.open_one(body, plain).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: text_readers(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size())); break;
    case 1: handshake_reader(rest, true); break;
    case 2: handshake_reader(rest, false); break;
    case 3: record_opener(rest); break;
  }
  return 0;
}
