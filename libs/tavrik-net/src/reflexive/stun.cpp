// STUN Binding requests and the answers we accept (all numbers big-endian).

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "tavrik-base/bytes.hpp"
#include "tavrik-crypto/hash.hpp"
#include "tavrik-crypto/random.hpp"
#include "tavrik-net/reflexive.hpp"

namespace tavrik_net::reflexive {
namespace {

using tavrik_base::load_be16;

// The transaction id reuses the relay routing label rather than having a label of its own.
constexpr std::string_view id_label = "Tavrik relay routing v1";
// Copied over the seed when random_bytes fails, so make_transaction_id still returns an id.
constexpr std::string_view fallback_seed = "TVRIKSTU";

constexpr std::uint16_t binding_request_type = 0x0001;
constexpr std::uint16_t binding_success_type = 0x0101;
constexpr std::array<std::uint8_t, 4> magic_cookie = {0x21, 0x12, 0xA4, 0x42};
constexpr std::size_t header_size = 20;
constexpr std::uint16_t mapped_address = 0x0001;
constexpr std::uint16_t xor_mapped_address = 0x0020;
constexpr std::uint8_t family_v4 = 1;
constexpr std::uint8_t family_v6 = 2;

// Builds the IPv4 result from four address bytes that are copied as they are, already in network
// order. Only the port goes through htons.
tcp::SocketAddress v4_result(const std::uint8_t* address, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  std::memcpy(&a.sin_addr, address, 4);
  return *tcp::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

tcp::SocketAddress v6_result(const std::uint8_t* address, std::uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  std::memcpy(&a.sin6_addr, address, 16);
  return *tcp::SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
}

// XOR-MAPPED-ADDRESS: the port masked with the cookie's top half, the address with the cookie
// (IPv4) or the cookie and the transaction id (IPv6).
std::optional<tcp::SocketAddress> xor_mapped(std::span<const std::uint8_t> value, const TransactionId& id) {
  // Eight bytes is the smallest value: a reserved byte, the family byte at [1], the port at [2..3]
  // and four IPv4 address bytes from [4].
  if (value.size() < 8) return std::nullopt;
  // Example: a port field of 0xE1F6 XOR 0x2112 gives 0xC0E4, which is port 49380.
  auto port = static_cast<std::uint16_t>(load_be16(&value[2]) ^ 0x2112);
  std::array<std::uint8_t, 16> mask;
  std::copy(magic_cookie.begin(), magic_cookie.end(), mask.begin());
  // The mask is the cookie followed by the transaction id. IPv4 uses only its first four bytes,
  // which are the cookie itself.
  std::copy(id.begin(), id.end(), mask.begin() + 4);
  std::array<std::uint8_t, 16> address;
  if (value[1] == family_v4) {
    for (std::size_t i = 0; i < 4; ++i) address[i] = value[4 + i] ^ mask[i];
    return v4_result(address.data(), port);
  }
  // An IPv6 value needs the 4 header bytes plus 16 address bytes. Anything shorter, or an unknown
  // family, gives no address.
  if (value[1] == family_v6 && value.size() >= 20) {
    for (std::size_t i = 0; i < 16; ++i) address[i] = value[4 + i] ^ mask[i];
    return v6_result(address.data(), port);
  }
  return std::nullopt;
}

std::optional<tcp::SocketAddress> mapped(std::span<const std::uint8_t> value) {
  // Only an IPv4 MAPPED-ADDRESS is taken, and its port and address are read without any mask.
  if (value.size() < 8 || value[1] != family_v4) return std::nullopt;
  return v4_result(&value[4], load_be16(&value[2]));
}

}  // namespace

TransactionId make_transaction_id() {
  std::array<std::uint8_t, 8> seed;
  // The seed, random or fixed, is hashed under id_label. The id is the digest's first id.size()
  // bytes.
  if (!tavrik_crypto::random_bytes(seed)) std::copy(fallback_seed.begin(), fallback_seed.end(), seed.begin());
  auto digest = tavrik_crypto::sha256(id_label, seed);
  TransactionId id;
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

std::array<std::uint8_t, request_size> binding_request(const TransactionId& id) {
  // Zero-filled, so the length field at bytes 2..3 stays 0: a Binding request with no attributes.
  std::array<std::uint8_t, request_size> out{};
  tavrik_base::store_be16(&out[0], binding_request_type);
  std::copy(magic_cookie.begin(), magic_cookie.end(), &out[4]);
  std::copy(id.begin(), id.end(), &out[8]);
  return out;
}

std::optional<tcp::SocketAddress> parse_binding_answer(std::span<const std::uint8_t> d, const TransactionId& id) {
  // Only a Binding success response is accepted. An error response or any other type gives no
  // address.
  if (d.size() < header_size || load_be16(&d[0]) != binding_success_type) return std::nullopt;
  std::size_t length = load_be16(&d[2]);
  // A length under 4 cannot hold even one attribute header, and a length reaching past the
  // received bytes is also refused.
  if (length < 4 || header_size + length > d.size()) return std::nullopt;
  // Both the cookie and this request's transaction id must match, so an answer to some other
  // request is not taken.
  if (!std::equal(magic_cookie.begin(), magic_cookie.end(), &d[4]) || !std::equal(id.begin(), id.end(), &d[8])) {
    return std::nullopt;
  }
  auto attributes = d.subspan(header_size, length);
  std::optional<tcp::SocketAddress> remembered;
  std::size_t at = 0;
  // If fewer than 4 bytes are left after the last attribute, they are ignored.
  while (at + 4 <= attributes.size()) {
    std::uint16_t type = load_be16(&attributes[at]);
    std::size_t size = load_be16(&attributes[at + 2]);
    // An attribute claiming more bytes than remain makes the whole answer unusable, even when a
    // MAPPED-ADDRESS was already remembered.
    if (size > attributes.size() - at - 4) return std::nullopt;
    auto value = attributes.subspan(at + 4, size);
    // XOR-MAPPED-ADDRESS wins: the first one that decodes is returned at once. One that does not
    // decode is skipped and the walk goes on.
    if (type == xor_mapped_address) {
      if (auto found = xor_mapped(value, id)) return found;
    } else if (type == mapped_address && !remembered) {
      remembered = mapped(value);
    }
    // Values are padded to a multiple of four, so a 5-byte value moves the walk 4 + 8 = 12 bytes
    // on.
    at += 4 + (size + 3) / 4 * 4;
  }
  return remembered;
}

}  // namespace tavrik_net::reflexive
