// Costs of the crypto core: the handshake against its X25519 work alone, Argon2id at the costs
// made here and at the most a viewer accepts, streaming SHA-256, and sealing/opening records.

#include <benchmark/benchmark.h>
#include <sodium/crypto_scalarmult_curve25519.h>

#include <vector>

#include "tavrik-crypto/hash.hpp"
#include "tavrik-crypto/identity.hpp"
#include "tavrik-crypto/noise.hpp"
#include "tavrik-crypto/password.hpp"

namespace {

using namespace tavrik_crypto;
using noise::Handshake;
using noise::KeyPair;
using noise::Role;

KeyPair static_keys(std::uint8_t b) {
  identity::Key seed;
  seed.fill(b);
  const auto id = identity::Identity::from_seed(seed);
  return KeyPair{id.static_secret, id.public_key};
}

const std::vector<std::uint8_t> prologue(41, 0x54);

// Both sides of a whole XX handshake in one thread, ephemeral keys drawn fresh as in a session.
void BM_XxHandshake(benchmark::State& state) {
  const KeyPair a = static_keys(1), b = static_keys(2);
  std::vector<std::uint8_t> m;
  m.reserve(256);
  for (auto _ : state) {
    Handshake i = Handshake::begin(Role::Initiator, a, prologue).value();
    Handshake r = Handshake::begin(Role::Responder, b, prologue).value();
    for (int step = 0; step < 3; ++step) {
      Handshake& w = step % 2 == 0 ? i : r;
      Handshake& rd = step % 2 == 0 ? r : i;
      m.clear();
      (void)w.write_message({}, m);
      (void)rd.read_message(m);
    }
    auto x = std::move(i).finish();
    auto y = std::move(r).finish();
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
  }
}
BENCHMARK(BM_XxHandshake)->Unit(benchmark::kMicrosecond);

// The X25519 work of that handshake alone: two ephemeral public keys and six shared secrets
// (ee, es, se on each side).
void BM_XxX25519Only(benchmark::State& state) {
  const KeyPair a = static_keys(1), b = static_keys(2);
  const KeyPair ea = static_keys(3), eb = static_keys(4);
  std::uint8_t out[32];
  for (auto _ : state) {
    crypto_scalarmult_curve25519_base(out, ea.secret.data());
    benchmark::DoNotOptimize(out);
    crypto_scalarmult_curve25519_base(out, eb.secret.data());
    benchmark::DoNotOptimize(out);
    const std::pair<const KeyPair*, const KeyPair*> dhs[] = {
        {&ea, &eb}, {&eb, &ea}, {&ea, &b}, {&b, &ea}, {&a, &eb}, {&eb, &a},
    };
    for (auto [mine, theirs] : dhs) {
      int rc = crypto_scalarmult_curve25519(out, mine->secret.data(), theirs->public_key.data());
      benchmark::DoNotOptimize(rc);
      benchmark::DoNotOptimize(out);
    }
  }
}
BENCHMARK(BM_XxX25519Only)->Unit(benchmark::kMicrosecond);

void BM_Argon2id(benchmark::State& state) {
  const password::PasswordChallenge challenge{{}, static_cast<std::uint32_t>(state.range(0)),
                                              static_cast<std::uint32_t>(state.range(1)),
                                              static_cast<std::uint32_t>(state.range(2))};
  const password::Binding binding{};
  for (auto _ : state) {
    auto proof = challenge.answer("correct horse battery staple", binding);
    if (!proof) state.SkipWithError(proof.error().text().c_str());
    benchmark::DoNotOptimize(proof);
  }
}
BENCHMARK(BM_Argon2id)
    ->ArgNames({"m_kib", "t", "p"})
    ->Args({19456, 2, 1})     // every verifier made here
    ->Args({65536, 16, 16})   // the most a viewer does for a host
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Sha256Running(benchmark::State& state) {
  std::vector<std::uint8_t> buffer(64u << 20, 0x61);
  for (auto _ : state) {
    Running running;
    // Fed as a file reader would: 64 KiB at a time.
    for (std::size_t at = 0; at < buffer.size(); at += 65536) running.update(std::span(buffer).subspan(at, 65536));
    benchmark::DoNotOptimize(running.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buffer.size()));
}
BENCHMARK(BM_Sha256Running)->Unit(benchmark::kMillisecond);

noise::Session session_of(Role role) {
  const KeyPair a = static_keys(1), b = static_keys(2);
  Handshake i = Handshake::begin_for_testing(Role::Initiator, a, prologue, static_keys(3).secret);
  Handshake r = Handshake::begin_for_testing(Role::Responder, b, prologue, static_keys(4).secret);
  std::vector<std::uint8_t> m;
  for (int step = 0; step < 3; ++step) {
    m.clear();
    (void)(step % 2 == 0 ? i : r).write_message({}, m);
    (void)(step % 2 == 0 ? r : i).read_message(m);
  }
  if (role == Role::Initiator) return std::move(std::move(i).finish()->session);
  return std::move(std::move(r).finish()->session);
}

constexpr std::size_t record_plain = noise::max_record_plaintext;  // a full 64 KiB record

void BM_SealInto(benchmark::State& state) {
  auto s = session_of(Role::Initiator);
  std::vector<std::uint8_t> plain(record_plain, 0x42), out(noise::record_size(record_plain));
  for (auto _ : state) benchmark::DoNotOptimize(s.sealer.seal_into(plain, out));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_plain));
}
BENCHMARK(BM_SealInto);

// The appending form into a reused buffer, as a writer that empties it before every message.
void BM_SealOneAppend(benchmark::State& state) {
  auto s = session_of(Role::Initiator);
  std::vector<std::uint8_t> plain(record_plain, 0x42), out;
  out.reserve(noise::record_size(record_plain));
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(s.sealer.seal_one(plain, out));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_plain));
}
BENCHMARK(BM_SealOneAppend);

void BM_Open(benchmark::State& state) {
  auto sender = session_of(Role::Initiator);
  auto receiver = session_of(Role::Responder);
  std::vector<std::uint8_t> plain(record_plain, 0x42), record, out(record_plain);
  (void)sender.sealer.seal_one(plain, record);
  const auto body = std::span(record).subspan(noise::record_header_size);
  for (auto _ : state) {
    receiver.opener.set_nonce_for_testing(0);  // the same record again, as if it were the next
    auto n = receiver.opener.open_into(body, out);
    if (!n) state.SkipWithError("did not open");
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * record_plain));
}
BENCHMARK(BM_Open);

}  // namespace

BENCHMARK_MAIN();
