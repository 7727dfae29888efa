// history.txt: any bytes give entries, and every entry written as a line reads back unchanged,
// whatever its free text holds, except that white space at the end of `extra` goes with the end
// of the line (it can only arrive from a line that had an eleventh field).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavrik-base/text.hpp"
#include "tavrik-session/history.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrik_session::history;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto entries = parse(text);
  std::string rewritten(header);
  for (auto& e : entries) {
    std::string line = to_line(e);
    check(line.find('\n') == std::string::npos);
    rewritten += line + "\n";
    e.extra = unescape(tavrik_base::trim_end(escape(e.extra)));
  }
  check(parse(rewritten) == entries);

  // Escaping is exact for any text, not only text that came from a line.
  check(unescape(escape(text)) == text);
  return 0;
}
