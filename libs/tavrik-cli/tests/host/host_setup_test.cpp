// `tavrik host` up to the moment it waits for a peer: what it refuses before anything runs, and
// the banner it prints once it listens.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>


#include "host_support.hpp"
#include "tavrik-session/settings.hpp"

namespace tavrik::testing {
namespace {

std::string replaced(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST_F(HostTest, BannerOfAHostThatLetsAnybodyWithThePasswordIn) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--password", "correct horse", "--yes"}));
  ASSERT_TRUE(host.started()) << host.out();
  std::string expected = read_file(CLI_GOLDEN_DIR "/host_banner.txt");
  expected = replaced(expected, "{short id}", host_id().short_id());
  expected = replaced(expected, "{fingerprint}", host_id().fingerprint());
  expected = replaced(expected, "{port}", std::to_string(host.port()));
  EXPECT_EQ(host.out().substr(0, expected.size()), expected);
  EXPECT_NE(host.port(), 0);  // --bind with port 0 shows the port the system gave
}

// Without --password or --yes: a one-time password of eight characters from the alphabet without
// 1, i, l and o, that it lets its viewer in without a question, and that anybody else is asked about.
TEST_F(HostTest, BannerOfAHostThatAsksShowsItsOneTimePassword) {
  RunningHost host(host_launch({"--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  const std::string_view label = "\n\n  password       ";
  const auto at = host.out().find(label);
  ASSERT_NE(at, std::string::npos) << host.out();
  const std::string password = host.out().substr(at + label.size(), 8);
  EXPECT_EQ(password.find_first_not_of("023456789abcdefghjkmnpqrstuvwxyz"), std::string::npos) << password;
  const std::string rest =
      "\n                 (this run only; it is gone when this command stops)\n\n"
      "  Whoever gives the password above is let in without a question. Somebody at\n"
      "  this computer is asked about anybody else: answer `yes`, `view` or `no` here\n"
      "  when that happens.\n\n";
  EXPECT_EQ(host.out().substr(at + label.size() + 8, rest.size()), rest);
}

// Two relays given on the command line are listed, and --bind takes the next word even when it
// looks like an option.
TEST_F(HostTest, OptionsReachTheHost) {
  RunningHost host(host_launch({"--fps", "+30", "--sessions", "0", "--relay", "a", "--relay", "b", "--relay", "a:7708",
                                "--bind", "127.0.0.1:0"}));
  ASSERT_TRUE(host.started()) << host.out();
  EXPECT_NE(host.out().find("  relays         a:7708, b:7708\n"
                            "                 signing in; a line below says when a relay carries this machine, and\n"
                            "                 from then on somebody on another network can reach it by its twelve "
                            "digits\n"),
            std::string::npos)
      << host.out();
}

// Before any relay has taken the machine the banner claims nothing; once the only relay has
// failed, the console says that none carries it.
TEST_F(HostTest, ARelayThatCannotBeUsedIsSaidToCarryNothing) {
  // A port that refuses: bound, never listening.
  tavrik_net::tcp::Socket held(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof loopback;
  ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr*>(&loopback), &length), 0);
  const std::string relay = fmt::format("127.0.0.1:{}", ntohs(loopback.sin_port));

  RunningHost host(host_launch({"--bind", "127.0.0.1:0", "--relay", relay}));
  ASSERT_TRUE(host.started()) << host.out();
  EXPECT_EQ(host.out().find("can reach this machine by its twelve digits"), std::string::npos) << host.out();
  // The relay's refusal may come before the first "waiting" line or after it.
  ASSERT_TRUE(host.child().wait_for("  the relay at " + relay + " could not be used: cannot reach " + relay, kPatience))
      << host.out();
  EXPECT_TRUE(host.child().wait_for(
      "\n  No relay carries this machine now, so it can only be reached from a network that can\n"
      "  dial it. It keeps signing in, and says so here when a relay takes it.\n",
      kPatience))
      << host.out();
}

// Without --bind the host listens on every interface at 7707, whatever port the settings name.
TEST_F(HostTest, ListensOn7707WithoutBindWhateverTheSettingsSay) {
  settings("port 8000\n");
  RunningHost host(host_launch({}));
  ASSERT_TRUE(host.started()) << host.out();
  EXPECT_EQ(host.port(), 7707);
  EXPECT_NE(host.out().find("  listening on   0.0.0.0:7707\n"), std::string::npos);
}

// Every failure before the server starts ends the command with one text; nothing but the note
// about the settings is printed before the listener is bound.
TEST_F(HostTest, RefusalsBeforeAnythingRuns) {
  // Port 7707 on every interface is taken here for the row that needs it.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(7707);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(taken, 1), 0);

  const std::string bad_settings = "colour purple\n";
  const auto problem = tavrik_session::settings::Settings::parse(bad_settings).problem;
  ASSERT_TRUE(problem.has_value());

  struct Row {
    std::vector<std::string> args;
    std::string settings;
    std::string out;
    std::string err;  // a prefix of standard error
  };
  const Row rows[] = {
      {{"--display", "nope"}, "", "", "error: no display with id `nope`\n"},
      {{"--display", "nope"}, bad_settings, "note: " + *problem + "\n", "error: no display with id `nope`\n"},
      {{"--password", ""}, "", "", "error: the password is empty\n"},
      {{}, "", "", "error: cannot listen: 0.0.0.0:7707 is already in use\n"},
      {{"--bind", "7707"}, "", "", "error: cannot listen: 0.0.0.0:7707 is already in use\n"},
      // "--yes" is the address to bind, not the option, and it names nothing.
      {{"--bind", "--yes"}, "", "",
       "error: cannot listen on --yes:7707: --yes is not an address of this machine, nor a name it can look up ("},
      // What could not be listened on is named, and why.
      {{"--bind", "-1"}, "", "",
       "error: cannot listen on -1:7707: -1 is not an address of this machine, nor a name it can look up ("},
      {{"--bind", ":17720"}, "", "",
       "error: cannot listen on :17720: there is no address before the port. To listen on every address, give the "
       "port alone, as in --bind 17720\n"},
      {{"--bind", "127.0.0.1:http"}, "", "", "error: cannot listen on 127.0.0.1:http: `http` is not a port\n"},
      {{"--bind", "192.0.2.1:7707"}, "", "", "error: cannot listen: 192.0.2.1:7707 is not an address of this machine\n"},
  };
  for (const auto& row : rows) {
    settings(row.settings);
    Result ran = run(TAVRIK_PROGRAM, host_launch(row.args));
    EXPECT_EQ(ran.status, 1) << row.err;
    EXPECT_EQ(ran.out, row.out) << row.err;
    EXPECT_TRUE(ran.err.starts_with(row.err)) << ran.err;
  }
  ::close(taken);
}

}  // namespace
}  // namespace tavrik::testing
