// The host's side of the secure handshake fed whatever a connecting stranger sends: opening
// bytes, length prefixes and handshake messages. Every input must end in a clear error (or, for
// the impossible forgery, a transport), never a crash or a hang.

#include <cstdint>
#include <cstring>
#include <memory>

#include "memory_transport.hpp"
#include "tavrik-crypto/random.hpp"
#include "tavrik-net/secure_transport.hpp"

namespace {

// Deterministic "randomness", so that a crashing input reproduces.
int counting_entropy(void* buffer, std::size_t length) {
  static std::uint8_t next = 0;
  auto* out = static_cast<std::uint8_t*>(buffer);
  for (std::size_t i = 0; i < length; ++i) out[i] = next++;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  static const auto identity = [] {
    tavrik_crypto::set_entropy_source(counting_entropy);
    tavrik_crypto::identity::Key seed{};
    seed.fill(7);
    return std::make_shared<const tavrik_crypto::identity::Identity>(tavrik_crypto::identity::Identity::from_seed(seed));
  }();
  std::span<const std::uint8_t> data(bytes, size);
  std::size_t piece = fuzz_net::piece_from(data);
  auto result = tavrik_net::secure::SecureTransport::establish(
      std::make_unique<fuzz_net::MemoryTransport>(data, piece, false),
      {std::chrono::seconds(10), identity, tavrik_net::secure::role_host, std::nullopt});
  if (!result && result.error().text().empty()) __builtin_trap();  // every refusal says why
  return 0;
}
