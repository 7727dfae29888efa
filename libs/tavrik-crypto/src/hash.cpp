/*
 * Computes SHA-256 on libcrypto digest contexts, once in one call or step by step through Running.
 * Both paths share four helpers: make a context, start it, feed it, and read the digest out. Any
 * libcrypto failure in them stops the program through libcrypto_fault rather than returning an
 * error. Feeding a label and then data hashes exactly the same as feeding their concatenation.
 */
#include "tavrik-crypto/hash.hpp"

#include <utility>

#include "libcrypto.hpp"
#include "sha256_to.hpp"

namespace tavrik_crypto {
namespace {

EVP_MD_CTX* new_context() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) detail::libcrypto_fault("make a digest context");
  return ctx;
}

void start(EVP_MD_CTX* ctx) {
  // The digest is null when this libcrypto lacks SHA-256, so it is checked before it reaches the
  // init call.
  if (detail::sha256_digest() == nullptr || EVP_DigestInit_ex2(ctx, detail::sha256_digest(), nullptr) != 1)
    detail::libcrypto_fault("start SHA-256");
}

void feed(EVP_MD_CTX* ctx, std::span<const std::uint8_t> bytes) {
  // Empty input is skipped, so no possibly null data pointer is passed to libcrypto.
  if (!bytes.empty() && EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1) detail::libcrypto_fault("hash");
}

void end(EVP_MD_CTX* ctx, std::span<std::uint8_t, 32> out) {
  unsigned int length = 0;
  // The length check confirms that all 32 output bytes were written.
  if (EVP_DigestFinal_ex(ctx, out.data(), &length) != 1 || length != out.size())
    detail::libcrypto_fault("finish SHA-256");
}

}  // namespace

void detail::sha256_to(std::span<const std::uint8_t> label, std::span<const std::uint8_t> data,
                       std::span<std::uint8_t, 32> out) {
  EVP_MD_CTX* ctx = new_context();
  start(ctx);
  feed(ctx, label);
  feed(ctx, data);
  end(ctx, out);
  EVP_MD_CTX_free(ctx);  // wipes what it held of the input
}

Digest sha256(std::span<const std::uint8_t> label, std::span<const std::uint8_t> data) {
  Digest out;
  detail::sha256_to(label, data, out);
  return out;
}

Digest sha256(std::string_view label, std::span<const std::uint8_t> data) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()), data);
}

Running::Running() : ctx_(new_context()) { start(ctx_); }

Running::Running(const Running& other) : ctx_(new_context()) {
  if (EVP_MD_CTX_copy_ex(ctx_, other.ctx_) != 1) detail::libcrypto_fault("copy a digest");
}

// A moved-from object holds a null context, so one is made before the copy lands in it.
Running& Running::operator=(const Running& other) {
  if (this != &other && EVP_MD_CTX_copy_ex(ctx_ ? ctx_ : (ctx_ = new_context()), other.ctx_) != 1)
    detail::libcrypto_fault("copy a digest");
  return *this;
}

// The source is left with a null context. EVP_MD_CTX_free accepts null, so its destructor stays
// harmless.
Running::Running(Running&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

// The other object takes over the old context and frees it when it dies.
Running& Running::operator=(Running&& other) noexcept {
  std::swap(ctx_, other.ctx_);
  return *this;
}

Running::~Running() { EVP_MD_CTX_free(ctx_); }

void Running::update(std::span<const std::uint8_t> bytes) { feed(ctx_, bytes); }

Digest Running::finish() const {
  // The end block goes into a copy, so the caller's state can go on.
  Running copy(*this);
  Digest out;
  end(copy.ctx_, out);
  return out;
}

}  // namespace tavrik_crypto
