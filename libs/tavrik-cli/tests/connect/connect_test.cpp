// `tavrik connect` as a user runs it: against a `tavrik host` on loopback, directly and through a
// `tavrik-relay`, with both programs inside this test's own network.

#include <fmt/format.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "host_support.hpp"
#include "private_mounts.hpp"
#include "terminal_child.hpp"
#include "tavrik-base/socket.hpp"
#include "tavrik-base/text.hpp"

namespace tavrik::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kQuestion = "  that computer wants a password. Type it and press Enter:\n";

// The length of the direct session, counted from the moment it is let in (signing in, two
// Argon2id runs of 19 MiB that the sanitizers slow down many times over, comes before).
constexpr const char* kSessionSeconds = "3";

// The rest of the first line of `text` that begins with `label`; empty when none does.
std::string value_after(std::string_view text, std::string_view label) {
  const std::string at_start = "\n" + std::string(label);
  auto at = text.starts_with(label) ? 0 : text.find(at_start);
  if (at == std::string_view::npos) return {};
  at += text.starts_with(label) ? label.size() : at_start.size();
  return std::string(text.substr(at, text.find('\n', at) - at));
}

std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ConnectTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    if (IsSkipped()) return;
    viewer_ = place_.path() / "viewer";
  }

  std::string file(std::string_view name) const { return (place_.path() / name).string(); }
  std::string place() const { return place_.path().string(); }
  std::string viewer_data() const { return viewer_.string(); }

  // `tavrik connect` with the viewer's data folder and --no-relays, then `args`.
  Launch connect_launch(std::vector<std::string> args, std::string input = {}) const {
    args.insert(args.begin(), {"connect"});
    args.insert(args.end(), {"--data-dir", viewer_data(), "--no-relays"});
    return Launch{.args = std::move(args),
                  .input = std::move(input),
                  .env = {{"COMPUTERNAME", "viewing machine"}, {"HOME", place_.path().string()}},
                  .timeout = std::chrono::duration_cast<std::chrono::seconds>(kPatience)};
  }
  Result connect(std::vector<std::string> args, std::string input = {}) const {
    return run(TAVRIK_PROGRAM, connect_launch(std::move(args), std::move(input)));
  }
  static std::string to(const RunningHost& host) { return fmt::format("127.0.0.1:{}", host.port()); }

  // A viewer that watches until the host stops, so that no wait depends on how fast signing in
  // is: it runs with --seconds 0 until `until` shows in its output, then the host is told to stop,
  // which ends the session and the viewer with it. Each of `typed` is written once the password
  // question has been asked one more time.
  // Runs connect until it prints `until`, then stops the host; with `host_until`, only once the
  // host too has printed it (the two consoles print at their own pace).
  Result watch(RunningHost& host, std::vector<std::string> args, std::string_view until,
               const std::vector<std::string>& typed = {}, std::string_view host_until = {}) const {
    args.insert(args.end(), {"--seconds", "0"});
    Child viewer(TAVRIK_PROGRAM, connect_launch(std::move(args)));
    std::size_t from = 0;
    for (const auto& line : typed) {
      if (!viewer.wait_for(kQuestion, kPatience, from)) break;
      from = viewer.out().find(kQuestion, from) + kQuestion.size();
      viewer.write(line);
    }
    const bool seen = viewer.wait_for(until, kPatience);
    if (!host_until.empty()) (void)host.child().wait_for(host_until, kPatience);
    host.child().signal(SIGTERM);
    Result result = viewer.wait(kPatience);
    if (!seen) ADD_FAILURE() << "the viewer never printed " << until << "\n" << result.out << result.err;
    return result;
  }

 private:
  tavrik_session::testing::TempFolder place_;
  fs::path viewer_;
};

// What the options refuse before anything is dialled.
TEST_F(ConnectTest, RefusalsBeforeAnythingIsDialled) {
  { std::ofstream(file("a file")) << "in the way"; }
  struct Row {
    std::vector<std::string> args;
    std::string error;
  };
  const Row rows[] = {
      {{" \t"}, "error: connect needs an address, such as `tavrik connect 192.168.1.5:7707`\n"},
      {{"127.0.0.1:7707", "--expect", "123456789012"},
       "error: `123456789012` is a short identifier, and a short identifier cannot prove which machine answered: "
       "it is twelve digits taken from a much longer fingerprint. Pass the full fingerprint, which `tavrik host` "
       "prints on the line below its identifier.\n"},
      {{"127.0.0.1:7707", "--expect", "zz"},
       "error: `zz` is neither a fingerprint nor an identifier. A fingerprint is 64 characters of hexadecimal, "
       "with or without spaces.\n"},
      {{"127.0.0.1:7707", "--tunnel", "8080:80", "--tunnel", "2222:0"},
       "error: \"2222:0\" is not a port to forward. Write it as local-port:host:remote-port, such as "
       "13389:127.0.0.1:3389, or local-port:remote-port for the other machine's own loopback.\n"},
      {{"127.0.0.1:7707", "--get", "a", "--get", ""},
       "error: --get was given an empty name: it needs a file on the other machine\n"},
      {{"127.0.0.1:7707", "--send", ""}, "error: --send was given an empty name: it needs a file on this machine\n"},
      // --save is looked at as --get's folder is: a folder given as the file, a folder that cannot
      // be made, and the recording's own file are refused (a missing folder is made at the end).
      {{"127.0.0.1:7707", "--save", place()},
       "error: --save " + place() + " is a folder: it needs the name of the bitmap file to write, such as " +
           place() + "/screen.bmp\n"},
      {{"127.0.0.1:7707", "--save", file("a file") + "/x.bmp"},
       "error: --save " + file("a file") + "/x.bmp cannot be written: the folder " + file("a file") +
           " is a file, not a folder\n"},
      {{"127.0.0.1:7707", "--save", file("a file") + "/new/x.bmp"},
       "error: --save " + file("a file") + "/new/x.bmp cannot be written: the folder " + file("a file") +
           "/new cannot be made: Not a directory (os error 20)\n"},
      {{"127.0.0.1:7707", "--record", file("same.out"), "--save", place() + "/./same.out"},
       "error: --save and --record both name " + place() + "/./same.out: the bitmap would be written over the "
       "recording\n"},
      // One chat message carries 4096 bytes; a longer one would be cut.
      {{"127.0.0.1:7707", "--say", std::string(70'000, 'x')},
       "error: --say cannot be sent: it is 70000 bytes, and one chat message carries at most 4096. Send it in parts, "
       "or a line at a time with --chat.\n"},
  };
  for (const auto& row : rows) {
    const Result result = connect(row.args);
    EXPECT_EQ(result.status, 1) << row.args[0];
    EXPECT_EQ(result.err, row.error);
    EXPECT_EQ(result.out, "");  // nothing printed before the refusal
  }
  EXPECT_TRUE(fs::exists(viewer_data() + "/identity.key"));  // the data folder was made first
}

// Dialling that fails ends with the session's text and status 1.
TEST_F(ConnectTest, DialFailures) {
  struct Row {
    std::string address;
    std::string error;
  };
  const Row rows[] = {
      {"127.0.0.1:1",
       "error: 127.0.0.1:1 answered but nothing is sharing a screen there.\nCheck that the other machine has started "
       "sharing, and that the port matches.\n"},
      {"1234 5678 9012",
       "error: 1234 5678 9012 is read as a machine's identifier, and a machine is found by its identifier only "
       "through a relay, which --no-relays leaves out. Pass --relay host:port to ask one, or give the machine's "
       "address with its port, such as 192.168.1.50:7707.\n"},
      {"nowhere.invalid",
       "error: nowhere.invalid is not a name this machine can look up.\nAn address looks like 192.168.1.50:7707.\n"},
      {"7707",
       "error: 7707 is read as a machine's identifier, and a machine is found by its identifier only through a "
       "relay, which --no-relays leaves out. Pass --relay host:port to ask one, or give the machine's address with "
       "its port, such as 192.168.1.50:7707.\n"},
  };
  for (const auto& row : rows) {
    const Result result = connect({row.address, "--seconds", "30"});
    EXPECT_EQ(result.status, 1) << row.address;
    EXPECT_EQ(result.err, row.error);
    EXPECT_TRUE(result.out.starts_with("connecting to " + row.address + " ...\n  this computer  ")) << result.out;
  }
}

// A whole session, recorded at both ends: the blocks on each side, the report, the recordings,
// the history of both machines and the picture kept as a bitmap.
TEST_F(ConnectTest, DirectSessionSeenFromBothEnds) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes", "--sessions",
                                "1", "--record", file("h.tvrec")}));
  ASSERT_TRUE(host.started()) << host.out();
  // The bitmap's folder is made as the recording's is.
  const Result viewer = connect({to(host), "--password", std::string(kPassword), "--seconds", kSessionSeconds, "--save",
                                 file("shots/v.bmp"), "--record", file("v.tvrec")});
  ASSERT_EQ(viewer.status, 0) << viewer.out << viewer.err;
  const Result hosted = host.child().wait(kPatience);
  EXPECT_EQ(hosted.status, 0) << hosted.out << hosted.err;  // --sessions 1
  const std::string& out = viewer.out;

  // Both ends show the same six words.
  const std::string words = value_after(hosted.out, "  words   ");
  EXPECT_EQ(occurrences(words, " "), 5u) << hosted.out;
  EXPECT_EQ(value_after(out, "  words          "), words + "   <- these must match what the other end shows");
  EXPECT_EQ(value_after(out, "  host           "), fmt::format("{} ({})", kMachineName, host_id().short_id()));
  EXPECT_EQ(value_after(out, "  fingerprint    "), host_id().fingerprint());
  EXPECT_NE(out.find("  NOTE: this machine was not checked against an identifier you gave, so\n"), std::string::npos);
  EXPECT_EQ(value_after(out, "  carried by     "), "L0 direct on the local network");
  EXPECT_TRUE(value_after(out, "  session        ").starts_with("0x"));
  EXPECT_EQ(occurrences(out, "HOST DISPLAYS (1)\n  null:display:0        1920x1080  at (0,0)  scale 1.00  [primary]\n\n"),
            1u)
      << out;
  EXPECT_NE(out.find("  recording to "), std::string::npos) << out;

  // The report's four sections, in order, then the bitmap.
  EXPECT_TRUE(has_shape(out, "\nSESSION\n  ran for              #.# s\n  frames decoded       #\n")) << out;
  std::size_t at = 0;
  for (std::string_view heading : {"\nSESSION\n", "\nSURFACE\n", "\nTHROUGHPUT\n", "\nLATENCY\n"}) {
    const auto found = out.find(heading, at);
    ASSERT_NE(found, std::string::npos) << heading << out;
    at = found;
  }
  EXPECT_TRUE(has_shape(out, "\n  received             # KB in #.# s\n  bandwidth            # kbit/s\n")) << out;
  // The host streams its screen, so the viewer ends with the whole picture and saves it.
  EXPECT_NE(value_after(out, "  frames decoded       "), "0") << out;
  EXPECT_NE(out.find("  size                 1920x1080\n"
                     "  complete             yes, a self-contained frame has been applied\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(fmt::format("\n  wrote {}, 1920x1080 from the remote screen\n", file("shots/v.bmp"))))
      << out;
  const Result checked =
      run("/usr/bin/python3", Launch{.args = {CHECK_BITMAP_SCRIPT, file("shots/v.bmp"), "1920", "1080"}});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;

  // The host's side of the same session.
  EXPECT_NE(hosted.out.find("peer connected from 127.0.0.1:"), std::string::npos) << hosted.out;
  EXPECT_TRUE(has_shape(hosted.out, "\n  sent # frame*, skipped # unchanged, # KB out in #.# s (# kbit/s)\n"))
      << hosted.out;
  EXPECT_NE(hosted.out.find("\nsession ended"), std::string::npos) << hosted.out;

  // Both recordings play back whole.
  for (const auto& recording : {file("v.tvrec"), file("h.tvrec")}) {
    const Result played = run_tavrik({"play", recording});
    EXPECT_EQ(played.status, 0) << recording << played.out << played.err;
    EXPECT_NE(played.out.find("  decoded        every frame, with nothing left over\n"), std::string::npos)
        << played.out;
    EXPECT_NE(played.out.find("  screen         1920x1080\n"), std::string::npos) << played.out;
  }

  // One row each: "in" on the host, "out" on the viewer, naming each other.
  const Result host_history = run_tavrik({"history", "--data-dir", data_text()});
  const Result viewer_history = run_tavrik({"history", "--data-dir", viewer_data()});
  const std::string in_row = "     in   ", out_row = "     out  ";  // the WAY column
  EXPECT_EQ(occurrences(host_history.out, in_row), 1u) << host_history.out;
  EXPECT_EQ(occurrences(host_history.out, out_row), 0u) << host_history.out;
  EXPECT_EQ(occurrences(viewer_history.out, out_row), 1u) << viewer_history.out;
  EXPECT_EQ(occurrences(viewer_history.out, in_row), 0u) << viewer_history.out;
  EXPECT_NE(viewer_history.out.find(host_id().short_id()), std::string::npos) << viewer_history.out;
  const std::string viewer_id = value_after(out, "  this computer  ");
  EXPECT_NE(host_history.out.find(viewer_id), std::string::npos) << viewer_id << "\n" << host_history.out;
}

// A password refused: the host's reason shows, the prompt finds nothing more to read, and the
// command ends with status 1, saying that the password given was not accepted, and no report.
TEST_F(ConnectTest, WrongPasswordEndsWithTheHostsText) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  const Result viewer = connect({to(host), "--password", "battery staple", "--seconds", "30"});
  EXPECT_EQ(viewer.status, 1) << viewer.out << viewer.err;
  EXPECT_NE(viewer.out.find("\n  that password was not accepted; 4 attempts left\n"
                            "  that computer wants a password. Type it and press Enter:\n"),
            std::string::npos)
      << viewer.out;
  EXPECT_EQ(viewer.err,
            "error: that computer did not accept the password given, and no other was typed. Pass the right one "
            "with --password, or run Tavrik in a window where it can ask.\n");
  EXPECT_EQ(viewer.out.find("\nCONNECTED\n"), std::string::npos) << viewer.out;
  EXPECT_EQ(viewer.out.find("\nSESSION\n"), std::string::npos) << viewer.out;
}

// A password typed at the prompt: wrong, then right; --save-password keeps the one that got in, and
// a later connect to the expected machine uses it without asking.
TEST_F(ConnectTest, TypedPasswordIsSavedForNextTime) {
  const std::vector<std::string> host_args{"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"};
  std::optional<RunningHost> host(std::in_place, host_launch(host_args));
  ASSERT_TRUE(host->started()) << host->out();
  const Result first = watch(*host, {to(*host), "--save-password"}, "\nCONNECTED\n",
                             {"battery staple\n", std::string(kPassword) + "\n"});
  EXPECT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(occurrences(first.out, kQuestion), 2u) << first.out;
  EXPECT_NE(first.out.find("  password       saved for next time\nCONNECTED\n"), std::string::npos) << first.out;

  // The same machine again, asked for by its fingerprint.
  host.emplace(host_launch(host_args));
  ASSERT_TRUE(host->started()) << host->out();
  const Result second = watch(*host, {to(*host), "--expect", host_id().fingerprint()}, "\nCONNECTED\n");
  EXPECT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_NE(second.out.find("  expecting      " + host_id().short_id() + "\n"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("  password       using the one saved for this machine\n"), std::string::npos)
      << second.out;
  EXPECT_EQ(second.out.find(kQuestion), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("  NOTE: this machine was not checked"), std::string::npos) << second.out;
}

// With --chat, a password typed at the prompt goes to the prompt, never out as a chat line; the
// lines typed after it do go out.
TEST_F(ConnectTest, ChatNeverTakesThePassword) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  Child viewer(TAVRIK_PROGRAM, connect_launch({to(host), "--chat", "--seconds", "0"}));
  ASSERT_TRUE(viewer.wait_for(kQuestion, kPatience))
      << viewer.out();
  // Ctrl+Z would suspend the program here; Ctrl+D ends what is typed.
  EXPECT_NE(viewer.out().find("\n  chat           type a line and press enter; Ctrl+D ends it\n"), std::string::npos)
      << viewer.out();
  viewer.write(std::string(kPassword) + "\n");
  ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPatience)) << viewer.out();
  viewer.write("hello there\n");
  ASSERT_TRUE(viewer.wait_for("  [you] hello there\n", kPatience)) << viewer.out();
  ASSERT_TRUE(host.next("  [viewing machine] hello there\n")) << host.out();
  // The host ends the session (a signal stops it), and with --seconds 0 so does the viewer.
  host.child().signal(SIGTERM);
  const Result ended = viewer.wait(kPatience);
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("\nthe link closed: "), std::string::npos) << ended.out;
  EXPECT_EQ(host.out().find(std::string(kPassword) + "\n", host.out().find("peer connected")), std::string::npos)
      << host.out();
}

// The person at the host answers on its standard input: "view" lets the viewer watch; no answer
// at all refuses it.
TEST_F(ConnectTest, ConsentAnsweredAtTheHost) {
  {
    RunningHost host(host_launch({"--bind", "127.0.0.1:0"}, "view\n"));
    ASSERT_TRUE(host.started()) << host.out();
    // The host says so after it lets the viewer in, so it is stopped only once it has.
    const Result viewer = watch(host, {to(host)}, "\nCONNECTED\n", {}, "  allowed: watching only\n");
    ASSERT_EQ(viewer.status, 0) << viewer.out << viewer.err;
    EXPECT_NE(viewer.out.find("  waiting for somebody at that computer to allow it ("), std::string::npos)
        << viewer.out;
    EXPECT_EQ(value_after(viewer.out, "  you may        "), "see this screen") << viewer.out;
    EXPECT_TRUE(host.next("  allowed: watching only\n")) << host.out();
  }
  {
    RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
    ASSERT_TRUE(host.started()) << host.out();
    host.child().close_input();
    const Result viewer = connect({to(host), "--seconds", "30"});
    EXPECT_EQ(viewer.status, 1) << viewer.out << viewer.err;
    EXPECT_TRUE(host.next("  nothing to read an answer from, so refused. Use --yes for an unattended host.\n"))
        << host.out();
    // Nobody declined: nobody could answer, and both ends say so.
    EXPECT_EQ(viewer.err, "error: nobody at that computer could answer\n") << viewer.out;
    EXPECT_TRUE(host.next(": nobody at that computer could answer\n")) << host.out();
  }
}

// --seconds is how long a session is watched once it is let in: the person at the host may take
// longer to answer than that. A chat line typed while waiting goes out once the session is in.
// The watch ends on time even while a picture is being decoded (under a sanitizer the first one
// can take longer than a second), and that picture still counts.
TEST_F(ConnectTest, TheWatchBeginsWhenTheSessionIsLetIn) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  Child viewer(TAVRIK_PROGRAM, connect_launch({to(host), "--chat", "--seconds", kSessionSeconds}));
  ASSERT_TRUE(viewer.wait_for("  waiting for somebody at that computer to allow it (", kPatience)) << viewer.out();
  viewer.write("hello early\n");
  viewer.collect_for(4s);  // longer than the watch: the person at the host is slow to answer
  host.child().write("view\n");
  const Result watched = viewer.wait(kPatience);
  EXPECT_EQ(watched.status, 0) << watched.out << watched.err;
  EXPECT_NE(watched.out.find("\nCONNECTED\n"), std::string::npos) << watched.out;
  EXPECT_NE(value_after(watched.out, "  frames decoded       "), "0") << watched.out;
  EXPECT_TRUE(value_after(watched.out, "  ran for              ").starts_with(std::string(kSessionSeconds) + "."))
      << watched.out;
  EXPECT_NE(watched.out.find("  [you] hello early\n"), std::string::npos) << watched.out;
  EXPECT_TRUE(host.next("  [viewing machine] hello early\n")) << host.out();
}

// Files asked for on the command line are followed to their end: one the host could not open, and
// one cut off by the host's crash, are named with why, and the command fails; the host, killed
// while a file arrived, leaves nothing under its name.
TEST_F(ConnectTest, FilesThatDidNotArriveAreNamed) {
  const fs::path downloads = data().parent_path() / "Tavrik";
  {
    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
    ASSERT_TRUE(host.started()) << host.out();
    { std::ofstream(file("small.txt")) << "small"; }
    Child viewer(TAVRIK_PROGRAM, connect_launch({to(host), "--password", std::string(kPassword), "--send",
                                                 file("small.txt"), "--get", "/no/such/file", "--seconds", "0"}));
    ASSERT_TRUE(viewer.wait_for("  sent small.txt\n", kPatience)) << viewer.out();
    ASSERT_TRUE(viewer.wait_for("  /no/such/file could not be opened: ", kPatience)) << viewer.out();
    ASSERT_TRUE(host.next("  received small.txt")) << host.out();
    host.child().signal(SIGTERM);
    const Result ended = viewer.wait(kPatience);
    EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
    EXPECT_EQ(ended.err,
              "error: /no/such/file was not fetched: it could not be opened: No such file or directory (os error 2)\n");
    EXPECT_NE(ended.out.find("\nSESSION\n"), std::string::npos) << ended.out;  // the report still comes
    EXPECT_EQ(read_file((downloads / "small.txt").string()), "small");
  }
  {
    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
    ASSERT_TRUE(host.started()) << host.out();
    { std::ofstream(file("big.bin")); }
    fs::resize_file(file("big.bin"), std::uintmax_t{4} << 30);  // long enough to be cut off half way
    Child viewer(TAVRIK_PROGRAM, connect_launch({to(host), "--password", std::string(kPassword), "--send",
                                                 file("big.bin"), "--seconds", "0"}));
    ASSERT_TRUE(host.child().wait_for("  receiving big.bin", kPatience)) << host.out();
    host.child().signal(SIGKILL);
    const Result ended = viewer.wait(kPatience);
    EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
    // Killed, the host ended nothing: the connection was lost (closed, or reset with data unread),
    // which comes first.
    EXPECT_TRUE(ended.err.starts_with("error: the connection was lost: ")) << ended.err;
    EXPECT_TRUE(ended.err.ends_with("\n" + file("big.bin") + " was not sent: the session ended\n")) << ended.err;
    EXPECT_NE(ended.out.find("\n  big.bin: the session ended\n"), std::string::npos) << ended.out;
    EXPECT_FALSE(fs::exists(downloads / "big.bin"));
  }
}

// What was asked for and could not be done fails the command with why, after the report: a
// recording into a full folder (which leaves nothing under its name), a port already taken here,
// a folder the other machine does not have.
TEST_F(ConnectTest, WhatWasAskedForAndNotDoneFailsTheCommand) {
  auto full = OwnFileSystem::mount(file("full"));
  if (!full) GTEST_SKIP() << "no file system of this test's own: " << full.error();
  ASSERT_EQ(full->fill(), std::nullopt);
  auto taken = tavrik_base::listen_on(*tavrik_base::SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(taken);
  const std::uint16_t port = tavrik_base::SocketAddress::local_of(taken->get())->port();
  const std::string recording = file("full") + "/v.tvrec";
  struct Row {
    std::vector<std::string> args;
    std::string until;  // what the viewer prints when it knows
    std::string error;
  };
  const Row rows[] = {
      {{"--record", recording}, "  the recording stopped: ",
       "error: the recording stopped: " + recording +
           " could not be written: No space left on device (os error 28); it held no picture yet, so it was "
           "removed\n"},
      {{"--tunnel", fmt::format("{}:22", port)}, " could not be opened: ",
       fmt::format("error: port {} could not be opened: Address already in use (os error 98)\n", port)},
      {{"--ls", "/no/such/folder"}, "  /no/such/folder: ",
       "error: /no/such/folder was not listed: could not be opened: No such file or directory (os error 2)\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
    ASSERT_TRUE(host.started()) << host.out();
    std::vector<std::string> args{to(host), "--password", std::string(kPassword)};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const Result viewer = watch(host, args, row.until);
    EXPECT_EQ(viewer.status, 1) << viewer.out << viewer.err;
    EXPECT_EQ(viewer.err, row.error) << viewer.out;
    EXPECT_NE(viewer.out.find("\nSESSION\n"), std::string::npos) << viewer.out;  // the report still comes
  }
  EXPECT_FALSE(fs::exists(recording));
}

// A downloads folder that cannot take files is named before anything is dialled, rather than
// waiting out --seconds for a file that this machine would refuse.
TEST_F(ConnectTest, ADownloadsFolderThatCannotTakeFilesIsNamedAtOnce) {
  auto read_only = OwnFileSystem::mount(file("ro"));
  if (!read_only) GTEST_SKIP() << "no file system of this test's own: " << read_only.error();
  ASSERT_EQ(read_only->make_read_only(), std::nullopt);
  { std::ofstream(file("a file")) << "in the way"; }
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  const std::string after = ", so nothing fetched with --get could land there. Pass --downloads with a folder this "
                            "account can write to.\n";
  struct Row {
    std::string downloads;
    std::string error;
  };
  const Row rows[] = {
      {file("ro"), "cannot be written to: Read-only file system (os error 30)"},
      {file("ro") + "/Tavrik", "cannot be made: Read-only file system (os error 30)"},
      {file("a file"), "is a file, not a folder"},
      {file("a file") + "/Tavrik", "cannot be made: Not a directory (os error 20)"},
  };
  for (const auto& row : rows) {
    const Result viewer = connect({to(host), "--password", std::string(kPassword), "--get", "/etc/hostname",
                                   "--downloads", row.downloads, "--seconds", "1"});
    EXPECT_EQ(viewer.status, 1) << row.downloads;
    EXPECT_EQ(viewer.err, "error: the downloads folder " + row.downloads + " " + row.error + after);
    EXPECT_EQ(viewer.out, "");  // nothing dialled
  }
}

// A text longer than one message carries arrives whole, in pieces the host types one after another.
TEST_F(ConnectTest, ALongTypedTextArrivesWhole) {
  RunningHost host(
      host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes", "--trace-input"}));
  ASSERT_TRUE(host.started()) << host.out();
  const Result viewer =
      watch(host, {to(host), "--password", std::string(kPassword), "--type", std::string(10'000, 'y')}, "  typing ",
            {}, "  input: typed 1808 characters\n");
  EXPECT_EQ(viewer.status, 0) << viewer.out << viewer.err;
  EXPECT_EQ(host.count("  input: typed 4096 characters\n"), 2u) << host.out();
  EXPECT_EQ(host.count("  input: typed 1808 characters\n"), 1u) << host.out();
}

// A host that goes away without ending the session (here it is killed) lost the connection; it
// did not end the session, and the command fails after its report.
TEST_F(ConnectTest, ACrashedHostIsALostConnection) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  Child viewer(TAVRIK_PROGRAM, connect_launch({to(host), "--password", std::string(kPassword), "--seconds", "0"}));
  ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPatience)) << viewer.out();
  host.child().signal(SIGKILL);
  const Result ended = viewer.wait(kPatience);
  EXPECT_EQ(ended.status, 1) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("\nSESSION\n"), std::string::npos) << ended.out;
  EXPECT_TRUE(ended.out.ends_with(
      "\nthe link closed: the connection was lost: the other machine closed it without ending the session\n"))
      << ended.out;
  EXPECT_EQ(ended.err, "error: the connection was lost: the other machine closed it without ending the session\n");
}

// `accept-files no` in the viewer's settings refuses what the host offers, and says so; a
// downloads folder that cannot take the file is told the same way; --get, which could never
// land, is refused before dialling.
TEST_F(ConnectTest, AnOfferThisMachineDoesNotTakeIsRefusedAndTold) {
  auto read_only = OwnFileSystem::mount(file("ro"));
  if (!read_only) GTEST_SKIP() << "no file system of this test's own: " << read_only.error();
  ASSERT_EQ(read_only->make_read_only(), std::nullopt);
  { std::ofstream(file("offer.txt")) << "offered"; }
  fs::create_directories(viewer_data());
  const fs::path downloads = data().parent_path() / "Tavrik";
  struct Row {
    std::string settings;
    std::string why;
  };
  const Row rows[] = {
      {"accept-files no\nhistory no\n", "this machine is set not to accept files"},
      {"downloads " + file("ro") + "\n",
       file("ro") + "/offer.txt could not be created: Read-only file system (os error 30)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.settings);
    { std::ofstream(viewer_data() + "/settings.txt") << row.settings; }
    RunningHost host(
        host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes", "--send", file("offer.txt")}));
    ASSERT_TRUE(host.started()) << host.out();
    const std::string line = "\n  offer.txt: refused: " + row.why + "\n";
    const Result viewer = watch(host, {to(host), "--password", std::string(kPassword)}, line);
    EXPECT_EQ(viewer.status, 0) << viewer.out << viewer.err;
    EXPECT_EQ(occurrences(viewer.out, line), 1u) << viewer.out;
    EXPECT_FALSE(fs::exists(downloads / "offer.txt"));
  }
  { std::ofstream(viewer_data() + "/settings.txt") << "accept-files no\n"; }
  const Result fetching = connect({"127.0.0.1:7707", "--get", "/etc/hostname"});
  EXPECT_EQ(fetching.status, 1);
  EXPECT_EQ(fetching.err,
            "error: --get cannot fetch anything: this machine is set not to accept files (accept-files no in its "
            "settings)\n");
  EXPECT_EQ(fetching.out, "");
}

// Ctrl+C, SIGTERM and SIGHUP end the session as --seconds does: the report is printed, the
// recording finished so that it plays whole, and the history written; the status then says which
// signal it was.
TEST_F(ConnectTest, ASignalEndsTheSessionInOrder) {
  struct Row {
    int signal;
    std::string name;
  };
  const Row rows[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};
  std::size_t sessions = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
    ASSERT_TRUE(host.started()) << host.out();
    const std::string recording = file(row.name + ".tvrec");
    Child viewer(TAVRIK_PROGRAM,
                 connect_launch({to(host), "--password", std::string(kPassword), "--seconds", "0", "--record", recording}));
    ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPatience)) << viewer.out();
    ++sessions;
    viewer.signal(row.signal);
    const Result ended = viewer.wait(kPatience);
    EXPECT_EQ(ended.status, 128 + row.signal) << ended.out << ended.err;
    EXPECT_EQ(ended.err, "");
    EXPECT_NE(ended.out.find(fmt::format("\n  stopping on {}: ending the session in order (a second signal stops at "
                                         "once)\n",
                                         row.name)),
              std::string::npos)
        << ended.out;
    EXPECT_NE(ended.out.find("\nSESSION\n"), std::string::npos) << ended.out;
    const Result played = run_tavrik({"play", recording});
    EXPECT_EQ(played.status, 0) << played.out << played.err;
    const Result history = run_tavrik({"history", "--data-dir", viewer_data()});
    EXPECT_EQ(occurrences(history.out, "     out  "), sessions) << history.out;
    EXPECT_TRUE(host.next("\nsession ended\n")) << host.out();
  }
}

// The window running `tavrik connect` is closed: SIGHUP comes, and every write to the terminal
// fails from then on. The session still ends in order without its lines: the recording plays
// whole, the history has the session's line, the host hears the goodbye, and the command exits
// with 129.
TEST_F(ConnectTest, AClosedWindowEndsTheSessionInOrder) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  const std::string recording = file("window.tvrec");
  TerminalChild viewer(
      TAVRIK_PROGRAM, connect_launch({to(host), "--password", std::string(kPassword), "--seconds", "0", "--record", recording}));
  ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPatience)) << viewer.out();
  // Past the recording's first buffer, so that what a cut leaves is a record cut short.
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline && (!fs::exists(recording) || fs::file_size(recording) < 16384);) {
    viewer.collect_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(fs::file_size(recording), 16384u);

  viewer.close_window();
  const Result ended = viewer.wait(kPatience);
  EXPECT_EQ(ended.status, 129) << viewer.out();
  const Result played = run_tavrik({"play", recording});
  EXPECT_EQ(played.status, 0) << played.out << played.err;
  const Result history = run_tavrik({"history", "--data-dir", viewer_data()});
  EXPECT_EQ(occurrences(history.out, "     out  "), 1u) << history.out;
  EXPECT_TRUE(host.next("\nsession ended\n")) << host.out();
}

// A password saved for a machine reached by its address is used the next time it is reached
// there, once it has proven its key; so is what else is saved for it (--sign-in finds the entry).
TEST_F(ConnectTest, ASavedPasswordServesTheMachineReachedByItsAddress) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  const Result first = connect({to(host), "--password", std::string(kPassword), "--save-password", "--seconds", "1"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_NE(first.out.find("\n  password       saved for next time\n"), std::string::npos) << first.out;

  const Result again = watch(host, {to(host), "--sign-in"}, "\n  sign-in        ");
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find(kQuestion), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\n  password       using the one saved for this machine\n"), std::string::npos)
      << again.out;
  EXPECT_NE(again.out.find("\nCONNECTED\n"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\n  sign-in        no sign-in password is saved for this machine\n"), std::string::npos)
      << again.out;
}

// The end of standard input (Ctrl+D) ends --chat, and with it the session: what was typed before
// it goes out, the report follows, and the command succeeds.
TEST_F(ConnectTest, TheEndOfTheChatsInputEndsTheSession) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  Child viewer(TAVRIK_PROGRAM,
               connect_launch({to(host), "--password", std::string(kPassword), "--chat", "--seconds", "0"}));
  ASSERT_TRUE(viewer.wait_for("\nCONNECTED\n", kPatience)) << viewer.out();
  viewer.write("see you\n");
  viewer.close_input();
  const Result ended = viewer.wait(kPatience);
  EXPECT_EQ(ended.status, 0) << ended.out << ended.err;
  EXPECT_NE(ended.out.find("\n  [you] see you\n"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("\n  the chat's input ended, so the session ends\n"), std::string::npos) << ended.out;
  EXPECT_NE(ended.out.find("\nSESSION\n"), std::string::npos) << ended.out;
  EXPECT_TRUE(host.next("  [viewing machine] see you\n")) << host.out();
}

// A host that does not let this machine use its keyboard refuses --type, and the command fails
// as a refused --send or --get does.
TEST_F(ConnectTest, ATextTheHostDoesNotTakeFailsTheCommand) {
  RunningHost host(
      host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes", "--no-input"}));
  ASSERT_TRUE(host.started()) << host.out();
  const std::string why = "the text was not typed: the host does not let this machine use its keyboard and mouse";
  const Result viewer = watch(host, {to(host), "--password", std::string(kPassword), "--type", "hello"}, why);
  EXPECT_EQ(viewer.status, 1) << viewer.out << viewer.err;
  EXPECT_EQ(viewer.err, "error: " + why + "\n") << viewer.out;
  EXPECT_NE(viewer.out.find("\nSESSION\n"), std::string::npos) << viewer.out;
}

// What the command says where it used to say something else, or nothing: a name of spaces for
// --get, nothing to type or say, chat lines of spaces, a password after the host's last attempt,
// and a password saved that only one run of the host takes.
TEST_F(ConnectTest, TheTextsSayWhatHappens) {
  struct Row {
    std::string what;
    std::vector<std::string> host;  // no host when empty
    std::string host_settings;
    std::vector<std::string> viewer;  // after the address; "{one-time}" is the host's password of its run
    std::string typed;                // the viewer's standard input
    int status = 0;
    std::string err;                         // exact
    std::vector<std::string> out;            // each in the output
    std::vector<std::string> not_out = {};   // none in the output
  };
  const std::vector<std::string> open = {"--password", std::string(kPassword), "--yes"};
  const std::vector<Row> rows = {
      {"--get of spaces", {}, "", {"--get", "   "}, "", 1,
       "error: --get was given an empty name: it needs a file on the other machine\n", {}},
      {"--type of nothing", {}, "", {"--type", ""}, "", 1, "error: --type was given nothing to type\n", {}},
      {"--say of nothing", {}, "", {"--say", ""}, "", 1, "error: --say was given nothing to say\n", {}},
      {"--say of spaces", {}, "", {"--say", "   "}, "", 1, "error: --say was given nothing to say\n", {}},
      {"chat lines of spaces", open, "", {"--password", std::string(kPassword), "--chat", "--seconds", "0"},
       "   \nhello\n", 0, "", {"\n  [you] hello\n"}, {"[you]  "}},
      {"the last attempt", open, "max-attempts 1\n", {"--password", "battery staple", "--seconds", "30"}, "", 1,
       "error: that password was not accepted; 0 attempts left\n", {}, {kQuestion.data()}},
      {"a password of one run", {"--yes"}, "", {"--password", "{one-time}", "--save-password", "--seconds", "1"}, "",
       0, "",
       {"\n  password       saved, but it is the password that host made for this run only: it will not\n"
        "                 work once that host stops\nCONNECTED\n"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    settings(row.host_settings);
    std::optional<RunningHost> host;
    std::vector<std::string> args{"127.0.0.1:7707"};
    if (!row.host.empty()) {
      std::vector<std::string> host_args{"--bind", "127.0.0.1:0"};
      host_args.insert(host_args.end(), row.host.begin(), row.host.end());
      host.emplace(host_launch(host_args));
      ASSERT_TRUE(host->started()) << host->out();
      args = {to(*host)};
    }
    for (std::string arg : row.viewer) {
      if (arg == "{one-time}") arg = value_after(host->out(), "  password       ");
      args.push_back(std::move(arg));
    }
    const Result viewer = connect(args, row.typed);
    EXPECT_EQ(viewer.status, row.status) << viewer.out << viewer.err;
    EXPECT_EQ(viewer.err, row.err) << viewer.out;
    if (row.host.empty()) {
      EXPECT_EQ(viewer.out, "");  // refused before anything is dialled
    }
    for (const auto& part : row.out) EXPECT_NE(viewer.out.find(part), std::string::npos) << part << "\n" << viewer.out;
    for (const auto& part : row.not_out) EXPECT_EQ(viewer.out.find(part), std::string::npos) << part << "\n" << viewer.out;
  }
  settings("");
}

// A history the viewer cannot write is said so, as the host says it.
TEST_F(ConnectTest, AHistoryThatCannotBeWrittenIsShown) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  fs::create_directories(viewer_data() + "/history.txt/in the way");
  const Result viewer = connect({to(host), "--password", std::string(kPassword), "--seconds", "1"});
  EXPECT_EQ(viewer.status, 0) << viewer.out << viewer.err;
  EXPECT_NE(viewer.out.find("\n  the history was not written: "), std::string::npos) << viewer.out;
}

// --expect with another machine's fingerprint: the handshake refuses the host that answers.
TEST_F(ConnectTest, ExpectingAnotherMachineRefusesThisOne) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  tavrik_crypto::identity::DeviceId other = host_id();
  other.bytes[0] ^= 0xFF;
  const Result viewer =
      connect({to(host), "--password", std::string(kPassword), "--expect", other.fingerprint(), "--seconds", "30"});
  EXPECT_EQ(viewer.status, 1) << viewer.out << viewer.err;
  EXPECT_TRUE(viewer.err.starts_with("error: ")) << viewer.err;
  EXPECT_EQ(viewer.out.find("\nSECURE\n"), std::string::npos) << viewer.out;
  EXPECT_EQ(viewer.out.find("\nCONNECTED\n"), std::string::npos) << viewer.out;

  // A key whose twelve digits are the same: the fingerprints show what differs.
  tavrik_crypto::identity::DeviceId twin = host_id();
  twin.bytes[31] ^= 0x01;
  ASSERT_EQ(twin.short_id(), host_id().short_id());
  const Result same_digits =
      connect({to(host), "--password", std::string(kPassword), "--expect", twin.fingerprint(), "--seconds", "30"});
  EXPECT_EQ(same_digits.status, 1) << same_digits.out << same_digits.err;
  EXPECT_EQ(same_digits.err,
            fmt::format("error: this is not the machine you asked for. You asked for fingerprint {}, and the machine "
                        "that answered is {}, with the same twelve digits but fingerprint {}. Either the address now "
                        "belongs to a different computer, or something is impersonating it.\n",
                        twin.fingerprint(), host_id().short_id(), host_id().fingerprint()));
}

// Through a relay by the host's twelve digits alone.
TEST_F(ConnectTest, RelayedSessionByTwelveDigits) {
  Child relay(TAVRIK_RELAY_PROGRAM, Launch{.args = {"--bind", "127.0.0.1:0"}});
  ASSERT_TRUE(relay.wait_for("\n\nPoint both machines", kPatience)) << relay.out() << relay.err();
  const std::string relay_at(tavrik_base::trim(value_after(relay.out(), "  listening on")));
  ASSERT_TRUE(relay_at.starts_with("127.0.0.1:")) << relay.out();

  RunningHost host(
      host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes", "--relay", relay_at}));
  ASSERT_TRUE(host.started()) << host.out();
  ASSERT_TRUE(host.child().wait_for("  signed in to the relay at " + relay_at + "\n", kPatience)) << host.out();

  const Result viewer =
      watch(host, {host_id().short_id(), "--relay", relay_at, "--password", std::string(kPassword)}, "\nCONNECTED\n",
            {}, "\n  allowed ");
  ASSERT_EQ(viewer.status, 0) << viewer.out << viewer.err;
  const Result hosted = host.child().wait(kPatience);
  EXPECT_EQ(value_after(viewer.out, "  carried by     "), "L9 relayed through a server, end to end encrypted")
      << viewer.out;
  EXPECT_EQ(value_after(hosted.out, "  path    "), "L9 relayed through a server, end to end encrypted");
  EXPECT_EQ(value_after(viewer.out, "  words          "),
            value_after(hosted.out, "  words   ") + "   <- these must match what the other end shows");
  EXPECT_TRUE(relay.wait_for(" signed in", kPatience)) << relay.out();
  EXPECT_TRUE(relay.wait_for(" paired", kPatience)) << relay.out();
  EXPECT_TRUE(relay.wait_for(" ended after ", kPatience)) << relay.out();
}

// A machine first reached through a relay, its password saved, is reached again by its twelve
// digits alone: the relay's address in the history is not dialled as if it were the machine.
TEST_F(ConnectTest, AMachineReachedThroughARelayIsReachedAgainWithTheSavedPassword) {
  Child relay(TAVRIK_RELAY_PROGRAM, Launch{.args = {"--bind", "127.0.0.1:0"}});
  ASSERT_TRUE(relay.wait_for("\n\nPoint both machines", kPatience)) << relay.out() << relay.err();
  const std::string relay_at(tavrik_base::trim(value_after(relay.out(), "  listening on")));
  RunningHost host(
      host_launch({"--bind", "127.0.0.1:0", "--password", std::string(kPassword), "--yes", "--relay", relay_at}));
  ASSERT_TRUE(host.started()) << host.out();
  ASSERT_TRUE(host.child().wait_for("  signed in to the relay at " + relay_at + "\n", kPatience)) << host.out();
  const std::string digits = host_id().short_id();

  const Result first = connect(
      {digits, "--relay", relay_at, "--password", std::string(kPassword), "--save-password", "--seconds", "1"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_NE(first.out.find("\n  password       saved for next time\n"), std::string::npos) << first.out;

  const Result again = connect({digits, "--relay", relay_at, "--seconds", "1"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\n  password       using the one saved for this machine\n"), std::string::npos)
      << again.out;
  EXPECT_EQ(again.out.find("trying first"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("\nCONNECTED\n"), std::string::npos) << again.out;
  EXPECT_EQ(value_after(again.out, "  carried by     "), "L9 relayed through a server, end to end encrypted")
      << again.out;
}

}  // namespace
}  // namespace tavrik::testing
