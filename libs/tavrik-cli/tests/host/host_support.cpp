/*
 * Supports the host tests: a fixture gives each test a data folder holding a fixed identity key
 * and optional settings, and builds `tavrik host` launches. RunningHost wraps the child process,
 * reads the listening port from the banner and keeps a cursor into its output for in-order waits.
 * has_shape matches output where `#` stands for one or more digits and `*` for any run without a
 * newline. SetUpTestSuite must enter the private network before any SetUp, which skips each test
 * when that gave a problem.
 */
#include "host_support.hpp"

#include <fmt/format.h>

#include <fstream>

#include "private_network.hpp"
#include "tavrik-base/text.hpp"
#include "tavrik-session/identity.hpp"

namespace tavrik::testing {
namespace {

// Why the private network could not be entered; set once per suite, and empty means hosts may run.
std::optional<std::string> no_network;

void put_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Built once and shared, so host_id always matches the key file each SetUp writes.
const std::shared_ptr<const tavrik_crypto::identity::Identity>& host_identity() {
  static const auto identity = tavrik_session::testing::test_identity(0x48);
  return identity;
}

// Whether `pattern` matches a prefix of `text`.
bool shape_here(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return true;
  const char p = pattern.front();
  // `#` takes at least one digit and `*` zero or more non-newline characters, trying the shortest
  // run first; for "# KB" against "12 KB", n=1 leaves "2 KB" against " KB" and fails, n=2 matches.
  if (p == '#' || p == '*') {
    const bool digits = p == '#';
    for (std::size_t n = 0; n <= text.size(); ++n) {
      if (n > 0) {
        const char c = text[n - 1];
        // Once a taken character breaks the run, every longer run holds it too, so the search
        // stops.
        if (digits ? !(c >= '0' && c <= '9') : c == '\n') return false;
      }
      if ((n > 0 || !digits) && shape_here(text.substr(n), pattern.substr(1))) return true;
    }
    return false;
  }
  // A literal pattern character must equal the next text character.
  return !text.empty() && text.front() == p && shape_here(text.substr(1), pattern.substr(1));
}

}  // namespace

bool has_shape(std::string_view text, std::string_view pattern) {
  // Starts are tried up to the end itself, so a pattern matching empty text still matches.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (shape_here(text.substr(at), pattern)) return true;
  }
  return false;
}

void HostTest::SetUpTestSuite() { no_network = enter_private_network(); }

void HostTest::SetUp() {
  // A host may only ever run where nothing it sends can leave the machine.
  if (no_network) GTEST_SKIP() << *no_network;
  data_ = folder_.path() / "data";
  std::filesystem::create_directories(data_);
  put_file(data_ / "identity.key", tavrik_session::identity::key_file_text(*host_identity()));
}

void HostTest::settings(const std::string& text) const { put_file(data_ / "settings.txt", text); }

Launch HostTest::host_launch(std::vector<std::string> args, std::string input) const {
  // The test's own arguments follow these, after the `host` command word.
  args.insert(args.begin(), {"host", "--data-dir", data_text(), "--no-relays"});
  return Launch{.args = std::move(args),
                .input = std::move(input),
                .env = {{"COMPUTERNAME", kMachineName}, {"HOME", folder_.path().string()}},
                .timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)};
}

const tavrik_crypto::identity::DeviceId& HostTest::host_id() const { return host_identity()->device_id; }

std::optional<std::uint16_t> listening_port(std::string_view out) {
  const std::string_view label = "  listening on   ";
  const auto at = out.find(label);
  if (at == std::string::npos) return std::nullopt;
  const auto line_end = out.find('\n', at);
  if (line_end == std::string::npos) return std::nullopt;
  const std::string_view address = out.substr(at + label.size(), line_end - at - label.size());
  // With no colon, rfind gives npos and npos + 1 wraps to 0, so the whole address is parsed as the
  // port.
  return tavrik_base::parse_unsigned<std::uint16_t>(address.substr(address.rfind(':') + 1));
}

bool RunningHost::started() {
  if (!child_.wait_for("waiting for a peer ...\n", kPatience)) return false;
  auto port = listening_port(child_.out());
  if (!port) return false;
  port_ = *port;
  // The cursor starts at the waiting line, so next() ignores earlier banner lines.
  seen_ = child_.out().find("waiting for a peer ...\n");
  return true;
}

tavrik_net::tcp::SocketAddress RunningHost::address() const {
  return *tavrik_net::tcp::SocketAddress::parse(fmt::format("127.0.0.1:{}", port_));
}

std::unique_ptr<tavrik_session::testing::ScriptedViewer> RunningHost::viewer() {
  auto viewer = tavrik_session::testing::ScriptedViewer::connect(address());
  if (!viewer) {
    ADD_FAILURE() << "the viewer could not connect: " << viewer.error();
    return nullptr;
  }
  return std::make_unique<tavrik_session::testing::ScriptedViewer>(std::move(*viewer));
}

std::unique_ptr<tavrik_session::testing::ScriptedViewer> RunningHost::asking(tavrik_proto::access::Permissions want,
                                                                             std::string note) {
  auto asker = viewer();
  if (!asker) return nullptr;
  if (!asker->challenge() ||
      !asker->send_request(tavrik_proto::access::AuthMethod::Prompt, want, {}, std::move(note))) {
    ADD_FAILURE() << "the viewer could not ask to be let in";
    return nullptr;
  }
  // Returns only once the question appears after the cursor, which then points past it.
  if (!next("  Allow? yes / view / no   (")) {
    ADD_FAILURE() << "the question never came: " << out();
    return nullptr;
  }
  return asker;
}

bool RunningHost::next(std::string_view text) {
  if (!child_.wait_for(text, kPatience, seen_)) return false;
  // Moving past the match means successive calls must name lines in the order the host prints
  // them.
  seen_ = child_.out().find(text, seen_) + text.size();
  return true;
}

std::size_t RunningHost::count(std::string_view text) const {
  std::size_t n = 0;
  // Each search resumes after the previous match, so overlapping occurrences count once.
  for (auto at = out().find(text); at != std::string::npos; at = out().find(text, at + text.size())) ++n;
  return n;
}

}  // namespace tavrik::testing
