// A file either program calls sent is one the other program kept, also on a path whose pace and
// small socket buffers leave a file's last chunks and its Done still waiting to be written when
// the watch ends: the sender then waits, briefly, for the receiver to confirm that it kept them,
// and calls a file it could not see confirmed not sent. An empty file is no exception.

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

// Makes this test's own loopback a path of `rate` (as tc writes it: "20mbit") with 64 KB socket
// buffers, as many real paths are; gives why it could not.
std::optional<std::string> shape_loopback(const std::string& rate) {
  const auto ip = system_program("ip");
  const auto tc = system_program("tc");
  if (!ip || !tc) return "ip and tc (iproute2) are needed to shape the loopback";
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {*ip, {"link", "set", "lo", "mtu", "16000"}},
      {*tc, {"qdisc", "replace", "dev", "lo", "root", "tbf", "rate", rate, "burst", "128kb", "latency", "300ms"}},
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
    not_shaped = shape_loopback("20mbit");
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

// Either way, a watch ends while the last megabytes of a file of about 8 MB are still on their
// way, and an empty file offered behind it waits for its Done behind those megabytes. Whatever
// became of each file, the sender's "sent" and a command that exits 0 are only ever said of files
// the receiver kept whole.
TEST_F(SentIsKeptTest, AFileCalledSentIsTheOneTheOtherSideKept) {
  struct File {
    const char* name;
    std::size_t size;
  };
  struct Row {
    const char* what;
    bool viewer_sends;
    std::vector<File> files;
    const char* seconds;
    const char* rate;
  };
  const Row rows[] = {
      {"send", true, {{"f.bin", 8'700'000}}, "3", "20mbit"},
      {"get", false, {{"g.bin", 8'000'000}}, "3", "20mbit"},
      {"send an empty file behind a big one", true, {{"big.bin", 3'000'000}, {"empty.bin", 0}}, "1", "5mbit"},
      {"get an empty file behind a big one", false, {{"big.bin", 3'000'000}, {"empty.bin", 0}}, "1", "5mbit"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(shape_loopback(row.rate), std::nullopt);
    const fs::path from = place() / (row.viewer_sends ? "viewer-files" : "host-files");
    const fs::path host_downloads = place() / "host-downloads";
    const fs::path viewer_downloads = place() / "viewer-downloads";
    fs::create_directories(from);
    for (const auto& file : row.files) std::ofstream(from / file.name, std::ios::binary) << pattern(file.size);

    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes",
                                  "--downloads", host_downloads.string()}));
    ASSERT_TRUE(host.started()) << host.out();
    std::vector<std::string> args = {fmt::format("127.0.0.1:{}", host.port()), "--password", std::string(kPassword),
                                     "--downloads", viewer_downloads.string(), "--seconds", row.seconds};
    for (const auto& file : row.files) {
      args.insert(args.end(), {row.viewer_sends ? "--send" : "--get", (from / file.name).string()});
    }
    const Result viewer = run(TAVRIK_PROGRAM, connect_launch(std::move(args)));
    // The host tells of the session's transfers as the session ends, before it waits again.
    ASSERT_TRUE(host.child().wait_for("waiting for a peer ...\n", kPatience, host.out().find("waiting for a peer") + 1))
        << host.out();
    host.child().signal(SIGTERM);
    const Result hosted = host.child().wait(kPatience);

    const std::string& sender_out = row.viewer_sends ? viewer.out : hosted.out;
    bool all_kept = true;
    for (const auto& file : row.files) {
      SCOPED_TRACE(file.name);
      const fs::path kept = (row.viewer_sends ? host_downloads : viewer_downloads) / file.name;
      const bool whole = holds(kept, pattern(file.size));
      all_kept = all_kept && whole;
      const bool called_sent = sender_out.find(fmt::format("  sent {}\n", file.name)) != std::string::npos;
      EXPECT_TRUE(!called_sent || whole) << "called sent, and the other side did not keep it\nviewer:\n"
                                         << viewer.out << viewer.err << "host:\n" << hosted.out;
    }
    EXPECT_TRUE(viewer.status != 0 || all_kept) << "the command succeeded without the files\n"
                                                << viewer.out << viewer.err;
    fs::remove_all(host_downloads);
    fs::remove_all(viewer_downloads);
  }
}

}  // namespace
}  // namespace tavrik::testing
