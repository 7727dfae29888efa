// Any sequence of Files messages from the other machine, handled by a viewer's and a host's
// transfers: no crash, and nothing is ever written outside the downloads folder.
//
// Input: records of [kind u8][length u16 big-endian][payload]; each payload that decodes is
// handed to both ends, each followed by a pump.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tavrik-base/bytes.hpp"
#include "tavrik-proto/files.hpp"
#include "tavrik-session/transfer/transfers.hpp"

namespace {

namespace fs = std::filesystem;
using tavrik_session::transfer::Transfers;

void check(bool ok) {
  if (!ok) std::abort();
}

// A scratch folder for the whole run, removed when the fuzzer exits.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tavrik-transfer-fuzz-XXXXXX").native();
    dir = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const fs::path& root() {
  static const Scratch scratch;
  return scratch.dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path in = root() / "in";
  {
    auto viewer = Transfers::viewer(in, true);
    auto host = Transfers::host(in);
    host.set_files_allowed(true);
    while (size >= 3) {
      const std::uint8_t kind = data[0];
      const std::size_t length = std::min<std::size_t>(tavrik_base::load_be16(data + 1), size - 3);
      auto message = tavrik_proto::files::decode_file(kind, {data + 3, length});
      data += 3 + length;
      size -= 3 + length;
      if (!message) continue;
      // The host puts files into any folder the viewer names; here only its downloads folder.
      if (auto* offer = message->as<tavrik_proto::files::FileMessage::Offer>()) offer->into.clear();
      (void)viewer.handle(*message);
      (void)viewer.pump();
      (void)host.handle(std::move(*message));
      (void)host.pump();
    }
    (void)viewer.end_everything();
    (void)host.end_everything();
  }
  // Only whole, checked files remain, all of them directly in the downloads folder.
  for (const auto& entry : fs::directory_iterator(root())) check(entry.path() == in);
  if (fs::exists(in)) {
    for (const auto& entry : fs::directory_iterator(in)) check(entry.is_regular_file());
    fs::remove_all(in);
  }
  return 0;
}
