// The record sealer and opener of a finished handshake (the transport halves): one record per
// call, each on its half's own cipher context, no allocation beyond the caller's buffer.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aead.hpp"
#include "tavrik-base/bytes.hpp"
#include "tavrik-crypto/noise.hpp"

namespace tavrik_crypto::noise {
namespace {

detail::Aead cipher_for(const Key& key) {
  auto aead = detail::Aead::create(key);
  if (!aead) {
    std::fprintf(stderr, "tavrik_crypto: no record cipher: %s\n", aead.error().c_str());
    std::abort();
  }
  return std::move(*aead);
}

}  // namespace

Sealer::Sealer(std::shared_ptr<const TransportKeys> keys) : Sealer(keys, cipher_for(keys->sending())) {}

Opener::Opener(std::shared_ptr<const TransportKeys> keys) : Opener(keys, cipher_for(keys->receiving())) {}

std::expected<std::size_t, CryptoError> Sealer::seal_into(std::span<const std::uint8_t> plaintext,
                                                          std::span<std::uint8_t> out) {
  if (plaintext.size() > max_record_plaintext) detail::misuse("a record carries at most 65519 bytes");
  const std::size_t size = record_size(plaintext.size());
  if (out.size() < size) detail::misuse("the record does not fit the output buffer");
  if (nonce_ == nonce_limit) return std::unexpected(CryptoError::nonce_exhausted());
  tavrik_base::store_be16(out.data(), static_cast<std::uint16_t>(plaintext.size() + tag_size));
  aead_.seal(nonce_, {}, plaintext.data(), plaintext.size(), out.data() + record_header_size);
  ++nonce_;
  return size;
}

std::expected<void, CryptoError> Sealer::seal_one(std::span<const std::uint8_t> plaintext,
                                                  std::vector<std::uint8_t>& out) {
  if (nonce_ == nonce_limit) return std::unexpected(CryptoError::nonce_exhausted());
  const std::size_t at = out.size();
  out.resize(at + record_size(plaintext.size()));
  // Cannot fail: the nonce was checked above.
  (void)seal_into(plaintext, std::span(out).subspan(at));
  return {};
}

std::expected<void, CryptoError> Sealer::seal_one(std::span<const std::span<const std::uint8_t>> pieces,
                                                  std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  for (auto piece : pieces) total += piece.size();
  if (total > max_record_plaintext) detail::misuse("a record carries at most 65519 bytes");
  if (nonce_ == nonce_limit) return std::unexpected(CryptoError::nonce_exhausted());
  // The pieces are gathered where the ciphertext goes and encrypted in place: one copy, which
  // a caller would otherwise make itself to join them.
  const std::size_t at = out.size();
  out.resize(at + record_size(total));
  std::uint8_t* body = out.data() + at + record_header_size;
  std::size_t filled = 0;
  for (auto piece : pieces) {
    if (!piece.empty()) std::memcpy(body + filled, piece.data(), piece.size());
    filled += piece.size();
  }
  tavrik_base::store_be16(out.data() + at, static_cast<std::uint16_t>(total + tag_size));
  aead_.seal(nonce_, {}, body, total, body);
  ++nonce_;
  return {};
}

std::expected<std::size_t, CryptoError> Opener::open_into(std::span<const std::uint8_t> body,
                                                          std::span<std::uint8_t> out) {
  if (body.size() < tag_size || body.size() > max_message_size || nonce_ == nonce_limit)
    return std::unexpected(CryptoError::decrypt_failed());
  const std::size_t size = body.size() - tag_size;
  if (out.size() < size) detail::misuse("the plaintext does not fit the output buffer");
  if (!aead_.open(nonce_, {}, body.data(), body.size(), out.data()))
    return std::unexpected(CryptoError::decrypt_failed());
  ++nonce_;
  return size;
}

std::expected<std::size_t, CryptoError> Opener::open_one(std::span<const std::uint8_t> body,
                                                         std::vector<std::uint8_t>& out) {
  if (body.size() < tag_size || body.size() > max_message_size) return std::unexpected(CryptoError::decrypt_failed());
  const std::size_t at = out.size();
  out.resize(at + body.size() - tag_size);
  auto opened = open_into(body, std::span(out).subspan(at));
  if (!opened) out.resize(at);
  return opened;
}

}  // namespace tavrik_crypto::noise
