// What the programs leave behind when a file cannot go where it was asked to: bitmaps saved into
// a folder with no room left.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host_support.hpp"
#include "private_mounts.hpp"

namespace tavrik::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOutcomePassword = "correct horse";

class OutcomeTest : public HostTest {
 protected:
  std::string at(std::string_view name) const { return (place_.path() / name).string(); }

  // `tavrik connect` to `host` with its password, a data folder of its own and `args`.
  Launch connect_launch(const RunningHost& host, std::vector<std::string> args) const {
    args.insert(args.begin(), {"connect", fmt::format("127.0.0.1:{}", host.port()), "--password",
                               std::string(kOutcomePassword)});
    args.insert(args.end(), {"--data-dir", at("viewer"), "--no-relays"});
    return Launch{.args = std::move(args),
                  .env = {{"HOME", place_.path().string()}},
                  .timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)};
  }
  Result connect_to(const RunningHost& host, std::vector<std::string> args) const {
    return run(TAVRIK_PROGRAM, connect_launch(host, std::move(args)));
  }

  // A host that lets in whoever has the password, without asking.
  Launch open_host() const {
    return host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kOutcomePassword), "--yes"});
  }

 private:
  tavrik_session::testing::TempFolder place_;
};

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each command that saves a bitmap, into a folder with no room left: it fails naming the cause,
// and nothing cut short is left under the name; a picture that was there stays as it was.
TEST_F(OutcomeTest, BitmapsIntoAFullFolder) {
  auto full = OwnFileSystem::mount(at("full"));
  if (!full) GTEST_SKIP() << "no file system of this test's own: " << full.error();
  const std::string kept = at("full/kept.bmp");
  std::ofstream(kept) << "an older picture";
  ASSERT_EQ(full->fill(), std::nullopt);

  RunningHost host(open_host());
  ASSERT_TRUE(host.started()) << host.out();
  const std::string no_room = "No space left on device (os error 28)";
  struct Row {
    std::string name;
    std::function<Result()> run;
    std::string error;
  };
  const Row rows[] = {
      {"connect over a picture",
       [&] { return connect_to(host, {"--seconds", "3", "--save", kept, "--record", at("session.tvrec")}); },
       "error: cannot write " + kept + ": " + no_room + "\n"},
      {"play",
       [&] { return run_tavrik({"play", at("session.tvrec"), "--save", at("full/play.bmp")}); },
       "error: " + at("full/play.bmp") + " could not be written: " + no_room + "\n"},
      {"probe",
       [&] { return run_tavrik({"probe", "--seconds", "1", "--save", at("full/probe.bmp")}); },
       "error: " + at("full/probe.bmp") + " could not be written: " + no_room + "\n"},
  };
  for (const auto& row : rows) {
    const Result ran = row.run();
    EXPECT_EQ(ran.status, 1) << row.name << ": " << ran.out;
    EXPECT_EQ(ran.err, row.error) << row.name;
    EXPECT_EQ(entries_of(full->path()), (std::vector<std::string>{".full", "kept.bmp"})) << row.name;
  }
  EXPECT_EQ(read_file(kept), "an older picture");
}

}  // namespace
}  // namespace tavrik::testing
