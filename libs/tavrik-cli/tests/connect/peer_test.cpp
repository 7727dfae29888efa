// `tavrik connect` against a host played by hand in the test process, for what no real host
// does: signing the viewer in and then never reading again, or answering a listing behind a
// flood of other lines.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include "host_support.hpp"
#include "scripted_host.hpp"
#include "tavrik-proto/files.hpp"

namespace tavrik::testing {
namespace {

using tavrik_net::link::Control;
using tavrik_proto::access::Permissions;
using tavrik_proto::files::DirEntry;
using tavrik_proto::files::FileMessage;
using tavrik_session::testing::ScriptedHost;
using PeerClock = std::chrono::steady_clock;

constexpr Permissions kPeerGrant{Permissions::VIEW | Permissions::INPUT | Permissions::CLIPBOARD |
                                 Permissions::FILES};

// The most memory the process has held at once, in KiB, as /proc tells it; 0 once it is gone.
std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

std::size_t lines_starting(std::string_view text, std::string_view start) {
  std::size_t n = text.starts_with(start) ? 1 : 0;
  const std::string after_feed = "\n" + std::string(start);
  for (auto at = text.find(after_feed); at != std::string_view::npos; at = text.find(after_feed, at + 1)) ++n;
  return n;
}

// The viewer's next message on the Files channel, skipping others.
std::optional<FileMessage> next_files_message(ScriptedHost& host) {
  while (auto message = host.next(kPatience)) {
    if (auto* files = message->as<tavrik_proto::session::Incoming::Files>()) return std::move(files->message);
  }
  return std::nullopt;
}

class PeerTest : public HostTest {
 protected:
  // `tavrik connect` to `host` with a data folder of its own and `args`.
  Launch viewer_of(const ScriptedHost& host, std::vector<std::string> args) const {
    args.insert(args.begin(), {"connect", host.address()});
    args.insert(args.end(), {"--data-dir", (place_.path() / "viewer").string(), "--no-relays"});
    return Launch{.args = std::move(args),
                  .env = {{"COMPUTERNAME", "viewing machine"}, {"HOME", place_.path().string()}},
                  .timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)};
  }

 private:
  tavrik_session::testing::TempFolder place_;
};

// A host that lets the viewer in and then never reads, fed lines of 3,000 characters as fast as
// `yes` writes them: the lines waiting to go out stay few, the viewer's memory stays small, only
// what the link took is shown as said, and the rest is counted. The old viewer queued every line
// (1.6 GB after 48 s) and showed each as said.
TEST_F(PeerTest, AHostThatStopsReadingCannotGrowTheChat) {
  ScriptedHost host;
  Launch how = viewer_of(host, {"--chat", "--seconds", "8"});
  how.args.insert(how.args.begin(), {"-c", "exec \"$0\" \"$@\" < <(yes \"$CHAT_LINE\")", TAVRIK_PROGRAM});
  how.env["CHAT_LINE"] = std::string(3000, 'y');
  const auto start = PeerClock::now();
  Child viewer("/bin/bash", how);
  ASSERT_TRUE(host.accept(kPatience));
  ASSERT_TRUE(host.let_in(kPeerGrant));
  // From here on the host reads nothing: its link takes what arrives until a thousand messages
  // wait, and then the connection fills.
  std::uint64_t peak = 0;
  while (!viewer.wait_for("\nSESSION\n", 250ms)) {
    peak = std::max(peak, peak_resident_kib(viewer.pid()));
    if (PeerClock::now() - start > 2 * kPatience) break;
  }
  peak = std::max(peak, peak_resident_kib(viewer.pid()));
  const Result ended = viewer.wait(kPatience);
  const auto took = PeerClock::now() - start;
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.out.find("\nSESSION\n"), std::string::npos) << ended.err;
  // What the link took: its queue, the two ends' socket buffers and the host's thousand messages,
  // a few thousand lines.
  const std::size_t said = lines_starting(ended.out, "  [you] ");
  EXPECT_GT(said, 0u);
  EXPECT_LT(said, 20'000u);
  // One line says how many were not sent.
  const std::string unsent = " typed chat lines were not sent: they came faster than the session could send them\n";
  const auto told = ended.out.find(unsent);
  EXPECT_NE(told, std::string::npos) << ended.out.substr(ended.out.size() - std::min<std::size_t>(ended.out.size(), 2000));
  EXPECT_EQ(ended.out.find(unsent, told + 1), std::string::npos);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr std::uint64_t kMostKib = 768 * 1024;  // the sanitizers' own memory comes on top
#else
  constexpr std::uint64_t kMostKib = 150 * 1024;
#endif
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kMostKib);
  // --seconds 8 from being let in, then an ending the link bounds: the old viewer took 48 s.
  EXPECT_LT(took, 30s);
}

// The listing --ls asked for is shown whole, however many lines wait before it and however long
// it is (4,096 names of 250 bytes, over a mebibyte of lines): the old viewer counted it among the
// lines a flood leaves unshown, and said the folder was not listed.
TEST_F(PeerTest, TheListingAskedForIsShownWholeBehindAFlood) {
  ScriptedHost host;
  Child viewer(TAVRIK_PROGRAM, viewer_of(host, {"--ls", "/big", "--seconds", "0"}));
  ASSERT_TRUE(host.accept(kPatience));
  ASSERT_TRUE(host.let_in(kPeerGrant));
  auto asked = next_files_message(host);
  ASSERT_TRUE(asked && asked->is<FileMessage::ListRequest>());
  ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPatience)) << viewer.out();
  // Output the test does not read yet keeps the console busy, so that what follows waits for it:
  // a listing nobody asked for, then the answer.
  for (int i = 0; i < 300; ++i) (void)host.link().send_control(Control::Chat{std::string(1000, 'c')});
  const FileMessage unasked = FileMessage::Listing{asked->id() + 100, "/elsewhere", false, "", {{"x", false, 1, 0}}};
  (void)host.link().send(tavrik_proto::files::frame_file(unasked).value());
  std::vector<DirEntry> entries;
  for (int i = 0; i < 4096; ++i) entries.push_back({fmt::format("{:04}-{}", i, std::string(245, 'n')), false, 1, 0});
  const FileMessage answer = FileMessage::Listing{asked->id(), "/big", false, "", std::move(entries)};
  (void)host.link().send(tavrik_proto::files::frame_file(answer).value());
  // The viewer's session refuses a fetch from it once it has handed on everything before it, so
  // the answer waits for the console, behind the other listing, before the test reads what the
  // console printed.
  (void)host.link().send(tavrik_proto::files::frame_file(FileMessage::Get{777, "/anything"}).value());
  auto refused = next_files_message(host);
  ASSERT_TRUE(refused && refused->is<FileMessage::Cancel>() && refused->id() == 777);
  host.link().shutdown(tavrik_net::link::ByeReason::Closed, "that is all");
  const Result ended = viewer.wait(kPatience);
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.err, "");
  EXPECT_NE(ended.out.find("\n/big\n"), std::string::npos);
  std::size_t names = 0;
  const std::string name_end = std::string(245, 'n') + "\n";
  for (auto at = ended.out.find(name_end); at != std::string::npos; at = ended.out.find(name_end, at + 1)) ++names;
  EXPECT_EQ(names, 4096u);
}

}  // namespace
}  // namespace tavrik::testing
