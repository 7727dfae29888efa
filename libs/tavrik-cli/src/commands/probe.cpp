// `tavrik probe`: placeholder until the capture pipeline and the codec are in.

#include "tavrik-cli/probe.hpp"

namespace tavrik {

Outcome cmd_probe(Words words) {
  auto options = parse_probe_options(words);
  if (!options) return std::unexpected(options.error());
  return std::unexpected(not_available("probe"));
}

}  // namespace tavrik
