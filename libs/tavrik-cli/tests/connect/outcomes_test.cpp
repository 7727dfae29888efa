// What the programs leave behind when a file cannot go where it was asked to: bitmaps saved into
// a folder with no room left, a file sent to a folder the host does not have, and a file whose
// name the receiving folder cannot hold.

#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>

#include "host_support.hpp"
#include "private_mounts.hpp"
#include "support/fat_image.hpp"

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

// A file sent into a folder the host does not have is refused with why, and lands nowhere.
TEST_F(OutcomeTest, SendingIntoAFolderTheHostDoesNotHave) {
  const std::string sent = at("note.txt");
  std::ofstream(sent) << "hello";
  const std::string missing = at("nowhere"), a_file = at("a file");
  std::ofstream(a_file) << "in the way";
  struct Row {
    std::string into;
    std::string why;
  };
  const Row rows[] = {
      {missing, "there is no folder " + missing + " on this computer"},
      {a_file, a_file + " is not a folder on this computer"},
  };
  for (const auto& row : rows) {
    RunningHost host(open_host());
    ASSERT_TRUE(host.started()) << host.out();
    Child viewer(TAVRIK_PROGRAM, connect_launch(host, {"--send", sent, "--send-to", row.into, "--seconds", "0"}));
    EXPECT_TRUE(viewer.wait_for("  note.txt: " + row.why + "\n", kPatience)) << viewer.out();
    host.child().signal(SIGTERM);
    const Result ended = viewer.wait(kPatience);
    EXPECT_EQ(ended.status, 1) << row.into << ": " << ended.out;
    EXPECT_EQ(ended.err, "error: " + sent + " was not sent: " + row.why + "\n") << ended.out;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(data().parent_path() / "Tavrik" / "note.txt"));
}

// A name the receiving folder refuses only when a file is made under it (letters outside ASCII on
// FAT) is refused at the offer, sent or fetched: neither program calls the file sent, the command
// fails naming why, and nothing is left in the folder.
TEST_F(OutcomeTest, ANameTheFolderRefusesIsNeverCalledSent) {
  using tavrik_session::testing::FatImage;
  if (auto why = FatImage::unavailable()) GTEST_SKIP() << *why;
  if (auto refused = enter_private_mounts()) GTEST_SKIP() << *refused;
  auto fat = FatImage::mount(at("fat.img"), at("fat"));
  ASSERT_TRUE(fat) << fat.error();
  const std::string name = "caf\xc3\xa9.txt";
  const std::string file = at(name);
  std::ofstream(file) << "coffee";
  for (const bool sending : {true, false}) {
    SCOPED_TRACE(sending ? "sent" : "fetched");
    const fs::path folder = fat->path() / (sending ? "host" : "viewer");
    const std::string why =
        fmt::format("{} could not be created: Operation not permitted (os error 1)", (folder / name).string());
    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kOutcomePassword), "--yes",
                                  "--downloads", (fat->path() / "host").string()}));
    ASSERT_TRUE(host.started()) << host.out();
    Child viewer(TAVRIK_PROGRAM, connect_launch(host, {sending ? "--send" : "--get", file, "--downloads",
                                                       (fat->path() / "viewer").string(), "--seconds", "0"}));
    EXPECT_TRUE(viewer.wait_for(fmt::format("  {}: {}\n", name, why), kPatience)) << viewer.out();
    host.child().signal(SIGTERM);
    const Result ended = viewer.wait(kPatience);
    const Result hosted = host.child().wait(kPatience);
    EXPECT_EQ(ended.status, 1) << ended.out;
    EXPECT_EQ(ended.err, fmt::format("error: {} was not {}: {}\n", file, sending ? "sent" : "fetched", why));
    // The person at the host is told of a file its folder refused too: the folder is theirs.
    if (sending) {
      EXPECT_NE(hosted.out.find(fmt::format("  {}: refused: {}\n", name, why)), std::string::npos) << hosted.out;
    }
    for (const auto& said : {"  sent " + name, "  received " + name}) {
      EXPECT_EQ(ended.out.find(said), std::string::npos) << ended.out;
      EXPECT_EQ(hosted.out.find(said), std::string::npos) << hosted.out;
    }
    EXPECT_TRUE(!fs::exists(folder) || entries_of(folder).empty()) << folder;
  }
  EXPECT_EQ(fat->unmount(), std::nullopt);
}

}  // namespace
}  // namespace tavrik::testing
