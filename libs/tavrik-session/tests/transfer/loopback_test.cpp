// Both ends of a session over a real secure link on loopback, each driving its transfers as the
// session loops do: large files both ways at once, several transfers through a slow path, a
// FIFO asked for, a session that ends halfway, and names that try to leave the downloads folder.

#include <cstdio>
#include <future>

#include <gtest/gtest.h>

#include "support/fixture.hpp"
#include "support/session_pair.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_session::transfer::TransferEvent;

constexpr std::uint64_t MiB = 1 << 20;

// Under a sanitizer every byte costs many times more; the paths are the same at any size.
#if defined(__SANITIZE_THREAD__)
constexpr std::uint64_t big_file = 12 * MiB;
#elif defined(__SANITIZE_ADDRESS__)
constexpr std::uint64_t big_file = 24 * MiB;
#else
constexpr std::uint64_t big_file = 50 * MiB;
#endif

// SHA-256 of a file as another program computes it.
std::string sha256sum(const fs::path& path) {
  std::string command = "sha256sum '" + path.native() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return "popen failed";
  char out[65] = {};
  std::size_t n = std::fread(out, 1, 64, pipe);
  ::pclose(pipe);
  return std::string(out, n);
}

struct Folders {
  TempDir dir;
  fs::path host_in = dir / "host-in";
  fs::path viewer_in = dir / "viewer-in";
  SessionOptions options(std::uint64_t rate = 0) const {
    return {.host_downloads = host_in, .viewer_downloads = viewer_in, .bytes_per_second = rate};
  }
};

std::string text_of(const std::optional<TransferEvent>& event) { return event ? describe(*event) : "nothing"; }

TEST(TransferLoopback, LargeFilesCrossBothWaysAtOnceUnchanged) {
  Folders f;
  spit(f.dir / "from-viewer.bin", pattern(big_file, 1));
  spit(f.dir / "from-host.bin", pattern(big_file, 2));
  auto session = open_session(f.options());
  ASSERT_TRUE(session.open());

  session.viewer->command([&](Transfers& t) { return *t.offer(f.dir / "from-viewer.bin", ""); });  // id 0
  session.host->command([&](Transfers& t) { return *t.offer(f.dir / "from-host.bin", ""); });      // id 1

  const std::string host_saved = (f.host_in / "from-viewer.bin").native();
  const std::string viewer_saved = (f.viewer_in / "from-host.bin").native();
  EXPECT_EQ(text_of(session.host->outcome(0)), "Finished in 0 'from-viewer.bin' at " + host_saved);
  EXPECT_EQ(text_of(session.viewer->outcome(0)), "Finished out 0 'from-viewer.bin'");
  EXPECT_EQ(text_of(session.viewer->outcome(1)), "Finished in 1 'from-host.bin' at " + viewer_saved);
  EXPECT_EQ(text_of(session.host->outcome(1)), "Finished out 1 'from-host.bin'");
  EXPECT_EQ(sha256sum(host_saved), sha256sum(f.dir / "from-viewer.bin"));
  EXPECT_EQ(sha256sum(viewer_saved), sha256sum(f.dir / "from-host.bin"));
  EXPECT_EQ(session.host->link().stats().dropped.load(), 0u);
  EXPECT_EQ(session.viewer->link().stats().dropped.load(), 0u);
}

TEST(TransferLoopback, ConcurrentTransfersThroughASlowPathAllComplete) {
  Folders f;
  for (int i = 0; i < 3; ++i) spit(f.dir / fmt::format("f{}", i), pattern(2 * MiB, 10 + i));
  // 8 MB/s each way: the link's queues fill, as they do on a real network path.
  auto session = open_session(f.options(8'000'000));
  ASSERT_TRUE(session.open());

  session.viewer->command([&](Transfers& t) { return *t.offer(f.dir / "f0", ""); });  // id 0
  session.viewer->command([&](Transfers& t) { return *t.offer(f.dir / "f1", ""); });  // id 2
  session.host->command([&](Transfers& t) { return *t.offer(f.dir / "f2", ""); });    // id 1

  EXPECT_EQ(text_of(session.host->outcome(0)), "Finished in 0 'f0' at " + (f.host_in / "f0").native());
  EXPECT_EQ(text_of(session.host->outcome(2)), "Finished in 2 'f1' at " + (f.host_in / "f1").native());
  EXPECT_EQ(text_of(session.viewer->outcome(1)), "Finished in 1 'f2' at " + (f.viewer_in / "f2").native());
  for (int i = 0; i < 2; ++i) EXPECT_EQ(slurp(f.host_in / fmt::format("f{}", i)), slurp(f.dir / fmt::format("f{}", i)));
  EXPECT_EQ(slurp(f.viewer_in / "f2"), slurp(f.dir / "f2"));
  // Nothing was refused for want of room: one window for all of a side's transfers keeps the
  // files queue short of its limit.
  EXPECT_EQ(session.host->link().stats().dropped.load(), 0u);
  EXPECT_EQ(session.viewer->link().stats().dropped.load(), 0u);
}

TEST(TransferLoopback, AFifoAskedForIsRefusedAndTheSessionGoesOn) {
  Folders f;
  make_fifo(f.dir / "pipe");
  spit(f.dir / "after.txt", "still serving");
  auto session = open_session(f.options());
  ASSERT_TRUE(session.open());

  const std::string pipe = (f.dir / "pipe").native();
  session.viewer->command([&](Transfers& t) { return t.fetch(pipe); });  // id 0
  EXPECT_EQ(text_of(session.viewer->outcome(0)), "Failed 0 '" + pipe + "': " + pipe + " is not a regular file");
  session.viewer->command([&](Transfers& t) { return t.fetch((f.dir / "after.txt").native()); });  // id 2
  EXPECT_EQ(text_of(session.viewer->outcome(2)), "Finished in 2 'after.txt' at " + (f.viewer_in / "after.txt").native());
  // The host's own offer of it is refused as well.
  std::promise<std::string> refused;
  session.host->command([&](Transfers& t) {
    refused.set_value(t.offer(pipe, "").error());
    return Actions{};
  });
  auto answer = refused.get_future();
  ASSERT_EQ(answer.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(answer.get(), pipe + " is not a regular file");
}

TEST(TransferLoopback, ASessionThatEndsMidTransferLeavesNoPartialFile) {
  struct Row {
    const char* name;
    bool receiver_ends;
  };
  for (const Row row : {Row{"the sender ends it", false}, Row{"the receiver ends it", true}}) {
    Folders f;
    spit(f.dir / "big", pattern(8 * MiB));
    auto session = open_session(f.options(2'000'000));
    ASSERT_TRUE(session.open()) << row.name;
    session.viewer->command([&](Transfers& t) { return *t.offer(f.dir / "big", ""); });

    // Wait until the file is partly there.
    bool partly = false;
    while (auto event = session.host->next_event()) {
      auto* progress = event->as<TransferEvent::Progress>();
      if (progress && progress->done >= MiB) {
        partly = true;
        break;
      }
    }
    ASSERT_TRUE(partly) << row.name;
    EXPECT_FALSE(fs::exists(f.host_in / "big")) << row.name;  // it has no name until it is whole
    (row.receiver_ends ? session.host : session.viewer)->end_session();

    EXPECT_EQ(text_of(session.host->outcome(0)), "Failed 0 'big': the session ended before the file was complete") << row.name;
    EXPECT_EQ(text_of(session.viewer->outcome(0)), "Failed 0 'big': the session ended") << row.name;
    EXPECT_TRUE(names_in(f.host_in).empty()) << row.name;
  }
}

TEST(TransferLoopback, NamesThatTryToLeaveTheDownloadsFolderLandInsideIt) {
  Folders f;
  auto session = open_session(f.options());
  ASSERT_TRUE(session.open());
  struct Row {
    std::string offered;
    std::string saved;
  };
  const Row rows[] = {
      {"../../escape.txt", "escape.txt"},
      {"/etc/cron.d/job", "job"},
      {"..\\..\\win.ini", "win.ini"},
      {"C:..\\boot.ini", "boot.ini"},
      {"sub/../../x", "x"},
      {"..", "received-file"},
      {" ../. ", "received-file (2)"},
  };
  // A peer that names its files as it likes: offer, data and digest in one go, unasked.
  std::uint64_t id = 100;
  for (const auto& row : rows) {
    session.viewer->command([&, id](Transfers&) {
      const std::string bytes = "data of " + row.offered;
      Actions a;
      a.emplace_back(TransferAction::Send{FileMessage::Offer{id, row.offered, "", bytes.size(), 0}});
      a.emplace_back(TransferAction::SendChunk{id, 0, {bytes.begin(), bytes.end()}});
      a.emplace_back(TransferAction::Send{FileMessage::Done{id, digest_of(bytes)}});
      return a;
    });
    EXPECT_EQ(text_of(session.host->outcome(id)), fmt::format("Finished in {} '{}' at {}", id, row.saved, (f.host_in / row.saved).native()));
    EXPECT_EQ(slurp(f.host_in / row.saved), "data of " + row.offered);
    ++id;
  }
  // Nothing but the two downloads folders (the viewer's is never made here) came to be.
  std::vector<std::string> top;
  for (const auto& e : fs::recursive_directory_iterator(f.dir.path())) {
    if (e.path().parent_path() != f.host_in) top.push_back(e.path().lexically_relative(f.dir.path()).native());
  }
  EXPECT_EQ(top, std::vector<std::string>{"host-in"});
}

}  // namespace
