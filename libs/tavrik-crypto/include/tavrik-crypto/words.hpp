#pragma once
// Six words both people can read to each other to check that their machines ended one and the
// same handshake: anyone in the middle would have caused two different handshake hashes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavrik_crypto::noise {

// SHA-256 of "Tavrik short authentication string v1" and the hash; its first six bytes each
// pick a word of the list; single spaces between them.
std::string short_authentication_string(std::span<const std::uint8_t, 32> handshake_hash);

std::span<const std::string_view, 256> word_list();

}  // namespace tavrik_crypto::noise
