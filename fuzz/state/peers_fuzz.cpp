// peers.txt: any bytes give an address book whose every entry is reachable by its own machine.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavrik-session/address_book.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_session::settings;
  auto book = KnownPeers::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [key, peer] : book.entries()) {
    if (key.size() != 64 || key.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
    if (peer.permissions.bits > Permissions::ALL) std::abort();
    auto found = book.get(peer.device_id);
    if (!found || !(*found == peer)) std::abort();
  }
  return 0;
}
