// What routers and STUN servers send back: PCP and NAT-PMP answers and STUN Binding answers. The
// STUN answer is checked against the transaction id it carries itself, so the attribute walk is
// reached rather than stopped at the id check. Whatever comes back must be a real grant or a real
// address.

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrik-net/portmap.hpp"
#include "tavrik-net/reflexive.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_net;
  std::span<const std::uint8_t> input(data, size);

  for (auto grant : {portmap::parse_pcp_answer(input), portmap::parse_natpmp_map_answer(input)}) {
    if (grant) check(grant->lifetime.count() > 0);
  }
  if (auto grant = portmap::parse_pcp_answer(input)) check(size >= portmap::pcp_size);
  if (auto outside = portmap::parse_natpmp_address_answer(input)) check(size >= 12 && data[1] == 128);

  reflexive::TransactionId id{};
  if (size >= 20) std::copy_n(data + 8, id.size(), id.begin());
  if (auto found = reflexive::parse_binding_answer(input, id)) {
    check(size >= 24 && data[0] == 0x01 && data[1] == 0x01);
    check(found->family() == AF_INET || found->family() == AF_INET6);
    check(!found->text().empty());
  }
  return 0;
}
