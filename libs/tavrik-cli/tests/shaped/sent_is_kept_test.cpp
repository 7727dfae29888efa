// A file either program calls sent is one the other program kept, also on a path whose pace and
// small socket buffers leave a file's last chunks and its Done still waiting to be written when
// the watch ends: the sender then waits, briefly, for the receiver to confirm them, and calls a
// file it could not see confirmed not sent.

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host_support.hpp"

namespace tavrik::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "correct horse";

// The first of the places a system keeps `name` in.
std::optional<std::string> system_program(std::string_view name) {
  for (const char* folder : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(folder) + std::string(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

std::optional<std::string> write_setting(const char* path, std::string_view value) {
  std::ofstream out(path);
  out << value;
  out.flush();
  if (!out) return fmt::format("{} could not be written", path);
  return std::nullopt;
}

// Makes this test's own loopback a path of 20 Mbit/s with 64 KB socket buffers, as many real
// paths are; gives why it could not.
std::optional<std::string> shape_loopback() {
  const auto ip = system_program("ip");
  const auto tc = system_program("tc");
  if (!ip || !tc) return "ip and tc (iproute2) are needed to shape the loopback";
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {*ip, {"link", "set", "lo", "mtu", "16000"}},
      {*tc, {"qdisc", "add", "dev", "lo", "root", "tbf", "rate", "20mbit", "burst", "128kb", "latency", "300ms"}},
  };
  for (const auto& [program, args] : steps) {
    const Result done = run(program, Launch{.args = args, .timeout = std::chrono::seconds(10)});
    if (done.status != 0) return fmt::format("{} {} failed: {}", program, fmt::join(args, " "), done.err);
  }
  for (const char* setting : {"/proc/sys/net/ipv4/tcp_wmem", "/proc/sys/net/ipv4/tcp_rmem"}) {
    if (auto failed = write_setting(setting, "4096 65536 65536")) return failed;
  }
  return std::nullopt;
}

std::optional<std::string> not_shaped;

// A file's bytes, and whether `path` holds exactly them.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  return bytes;
}
bool holds(const fs::path& path, const std::string& bytes) {
  return fs::exists(path) && fs::file_size(path) == bytes.size() && read_file(path.string()) == bytes;
}

class SentIsKeptTest : public HostTest {
 protected:
  static void SetUpTestSuite() {
    HostTest::SetUpTestSuite();
    not_shaped = shape_loopback();
  }
  void SetUp() override {
    HostTest::SetUp();
    if (IsSkipped()) return;
    if (not_shaped) GTEST_SKIP() << *not_shaped;
    fs::create_directories(place() / "viewer");
  }

  fs::path place() const { return place_.path(); }
  Launch connect_launch(std::vector<std::string> args) const {
    args.insert(args.begin(), "connect");
    args.insert(args.end(), {"--data-dir", (place() / "viewer").string(), "--no-relays"});
    return Launch{.args = std::move(args),
                  .env = {{"COMPUTERNAME", "viewing machine"}, {"HOME", place().string()}},
                  .timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)};
  }

 private:
  tavrik_session::testing::TempFolder place_;
};

// Either way, a watch of 3 s ends while the last megabytes of a file of about 8 MB are still on
// their way. Whatever became of the file, the sender's "sent" and a command that exits 0 are only
// ever said of a file the receiver kept whole.
TEST_F(SentIsKeptTest, AFileCalledSentIsTheOneTheOtherSideKept) {
  struct Row {
    const char* name;
    bool viewer_sends;
    std::size_t size;
  };
  const Row rows[] = {{"f.bin", true, 8'700'000}, {"g.bin", false, 8'000'000}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string bytes = pattern(row.size);
    const fs::path from = place() / (row.viewer_sends ? "viewer-files" : "host-files");
    const fs::path host_downloads = place() / "host-downloads";
    const fs::path viewer_downloads = place() / "viewer-downloads";
    fs::create_directories(from);
    { std::ofstream(from / row.name, std::ios::binary) << bytes; }

    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes",
                                  "--downloads", host_downloads.string()}));
    ASSERT_TRUE(host.started()) << host.out();
    std::vector<std::string> args = {fmt::format("127.0.0.1:{}", host.port()), "--password", std::string(kPassword),
                                     "--downloads", viewer_downloads.string(), "--seconds", "3"};
    args.insert(args.end(), {row.viewer_sends ? "--send" : "--get", (from / row.name).string()});
    const Result viewer = run(TAVRIK_PROGRAM, connect_launch(std::move(args)));
    const std::string sent_line = fmt::format("  sent {}\n", row.name);
    // The host tells of the session's transfers as the session ends, before it waits again.
    ASSERT_TRUE(host.child().wait_for("waiting for a peer ...\n", kPatience, host.out().find("waiting for a peer") + 1))
        << host.out();
    host.child().signal(SIGTERM);
    const Result hosted = host.child().wait(kPatience);

    const std::string sender_out = row.viewer_sends ? viewer.out : hosted.out;
    const fs::path kept = (row.viewer_sends ? host_downloads : viewer_downloads) / row.name;
    const bool called_sent = sender_out.find(sent_line) != std::string::npos;
    EXPECT_TRUE(!called_sent || holds(kept, bytes))
        << "called sent, and the other side did not keep it\nviewer:\n" << viewer.out << viewer.err
        << "host:\n" << hosted.out;
    EXPECT_TRUE(viewer.status != 0 || holds(kept, bytes)) << "the command succeeded without the file\n"
                                                           << viewer.out << viewer.err;
    fs::remove_all(host_downloads);
    fs::remove_all(viewer_downloads);
  }
}

}  // namespace
}  // namespace tavrik::testing
