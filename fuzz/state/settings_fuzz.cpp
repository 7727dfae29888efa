// settings.txt (and identity.key, whose lines follow the same `key value` shape): any bytes give
// settings and maybe a problem; the settings written back read back the same, without problems.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavrik-base/text.hpp"
#include "tavrik-session/identity.hpp"
#include "tavrik-session/settings.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_session::settings;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [settings, problem] = Settings::parse(text);
  check(!problem || !problem->empty());
  check((settings.default_permissions.bits & ~settings.maximum_permissions.bits) == 0);
  check(settings.maximum_permissions.bits <= Permissions::ALL);
  // Every built-in relay is there, in the user's spelling or as shipped.
  for (auto builtin : builtin_relays) {
    bool listed = false;
    for (const auto& r : settings.relays) {
      listed = listed || tavrik_base::equals_ignore_ascii_case(r.dialable(), Relay::dialable(builtin));
    }
    check(listed);
  }
  for (const auto& r : settings.relays) check(!r.address.empty());

  auto again = Settings::parse(settings.file_text());
  check(!again.problem);
  check(again.settings == settings);

  (void)tavrik_session::identity::parse_key_file(text);
  return 0;
}
