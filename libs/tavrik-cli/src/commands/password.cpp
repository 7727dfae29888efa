// `tavrik password`: its words are read now, so that mistakes are reported as they will be; the
// command itself is not in this build yet.

#include "tavrik-cli/commands.hpp"
#include "tavrik-cli/setup_args.hpp"

namespace tavrik::setup {

Outcome cmd_password(Words words) {
  auto args = parse(words);
  if (!args) return std::unexpected(args.error());
  return std::unexpected(not_available("password"));
}

}  // namespace tavrik::setup
