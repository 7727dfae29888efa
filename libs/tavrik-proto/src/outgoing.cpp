/*
 * Serialises a queued frame: write_to appends header, head and body, while payload joins only head
 * and body.
 */
#include "tavrik-proto/outgoing.hpp"

namespace tavrik_proto::scheduler {

void Outgoing::write_to(std::vector<std::uint8_t>& out) const {
  out.reserve(out.size() + cost());
  header().write(out);
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
}

std::vector<std::uint8_t> Outgoing::payload() const {
  std::vector<std::uint8_t> out;
  out.reserve(length());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace tavrik_proto::scheduler
