// Any bytes offered as a file name give one plain name that stays inside the receiving folder.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavrik-base/utf8.hpp"
#include "tavrik-session/transfer/paths.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_session::transfer;
  const std::string_view offered(reinterpret_cast<const char*>(data), size);
  const std::string name = clean_name(offered);

  check(!name.empty() && name != "." && name != "..");
  check(tavrik_base::is_utf8(name));
  check(name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
  for (unsigned char c : name) check(c >= 0x20 && c != 0x7F);
  check(name.size() <= 200 || name.starts_with("received-"));
  // Numbered alternatives stay plain names too.
  const std::string numbered = numbered_name(name, 9999);
  check(numbered.find('/') == std::string::npos && numbered != name);
  return 0;
}
