#include "tavrik-crypto/random.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace tavrik_crypto {
namespace {

constexpr std::size_t chunk_limit = 256;  // getentropy refuses anything larger
constexpr std::size_t description_limit = 128;

std::atomic<EntropySource> source{nullptr};

std::string describe(int code) {
  if (code <= 0) return "errno: did not return a positive value";
  // strerrordesc_np gives nothing for a number the system does not know, where strerror would
  // invent "Unknown error N".
  const char* text = strerrordesc_np(code);
  if (text == nullptr) return fmt::format("OS Error: {}", code);
  std::string s(text);
  if (s.size() > description_limit) s.resize(description_limit);
  return s;
}

}  // namespace

EntropySource set_entropy_source(EntropySource replacement) { return source.exchange(replacement); }

std::expected<void, CryptoError> random_bytes(std::span<std::uint8_t> out) {
  EntropySource fill = source.load();
  if (fill == nullptr) fill = ::getentropy;
  for (std::size_t at = 0; at < out.size(); at += chunk_limit) {
    const std::size_t n = std::min(chunk_limit, out.size() - at);
    errno = 0;
    if (fill(out.data() + at, n) != 0) return std::unexpected(CryptoError::no_randomness(describe(errno)));
  }
  return {};
}

}  // namespace tavrik_crypto
