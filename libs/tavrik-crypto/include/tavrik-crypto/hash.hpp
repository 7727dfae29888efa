#pragma once
// SHA-256 in the two shapes the system uses: a label and data hashed in one call, and a running
// digest fed piece by piece (whole files).

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include <sodium/crypto_hash_sha256.h>

namespace tavrik_crypto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `label` followed by `data`, with no separator or length between them.
Digest sha256(std::span<const std::uint8_t> label, std::span<const std::uint8_t> data);
Digest sha256(std::string_view label, std::span<const std::uint8_t> data);

// A streaming SHA-256. A plain value: copy it to fork the digest.
class Running {
 public:
  Running();
  // Any number of calls of any size, empty ones included.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the state stays usable for more updates.
  Digest finish() const;

 private:
  crypto_hash_sha256_state state_;
};

}  // namespace tavrik_crypto
