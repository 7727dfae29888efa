#pragma once
// SHA-256 in the two shapes the system uses: a label and data hashed in one call, and a running
// digest fed piece by piece (whole files). Both run on libcrypto, which picks the processor's
// hash instructions where it has them.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

struct evp_md_ctx_st;  // libcrypto's EVP_MD_CTX

namespace tavrik_crypto {

using Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `label` followed by `data`, with no separator or length between them.
Digest sha256(std::span<const std::uint8_t> label, std::span<const std::uint8_t> data);
Digest sha256(std::string_view label, std::span<const std::uint8_t> data);

// A streaming SHA-256. A value: copy it to fork the digest. A moved-from one may only be assigned
// to or destroyed.
class Running {
 public:
  Running();
  Running(const Running& other);
  Running& operator=(const Running& other);
  Running(Running&& other) noexcept;
  Running& operator=(Running&& other) noexcept;
  ~Running();  // libcrypto wipes the state as it frees it

  // Any number of calls of any size, empty ones included.
  void update(std::span<const std::uint8_t> bytes);
  // The digest of everything fed so far; the state stays usable for more updates.
  Digest finish() const;

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace tavrik_crypto
