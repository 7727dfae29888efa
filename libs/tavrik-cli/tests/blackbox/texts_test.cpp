// What the program says where a user is most likely to read it closely: the help's promises, the
// refusals of numbers, a relay address that turns out to be something else, the table of saved
// passwords and the frame `play` would write. Each text must say what this system does.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "spawn.hpp"

namespace tavrik::testing {
namespace {

// Something listening where a relay should be that takes the request and resets the connection.
class ResettingServer {
 public:
  // Binds to loopback with a zero port, so the kernel picks a free one, which `getsockname` then
  // reads back into `address_`; failures are only recorded as test failures and do not stop
  // construction.
  ResettingServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::listen(listener_, 8), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    address_ = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The accept loop runs on its own thread for the server's whole life, so each request the
    // program under test makes to this address is answered the same way.
    thread_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        // `accept4` fails once the destructor shuts the listener down; a connection that slips in
        // after `stopping_` is set is closed unanswered.
        if (connection < 0 || stopping_) {
          if (connection >= 0) ::close(connection);
          return;
        }
        // One read of up to 64 bytes takes whatever the program sent first, so the reset comes
        // after a request rather than before it.
        char request[64];
        (void)!::recv(connection, request, sizeof request, 0);
        // Lingering on with a zero time makes `close` abort the connection with a reset instead of
        // a normal end, which is what the relay row expects the program to explain in its own
        // words.
        linger reset{1, 0};
        ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(connection);
      }
    });
  }
  // `stopping_` is set before the shutdown so the woken thread sees it; the join comes before
  // `close` so the thread never touches a closed descriptor.
  ~ResettingServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  const std::string& address() const { return address_; }

 private:
  int listener_;
  std::string address_;
  // Atomic because the destructor writes it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// `mkdtemp` fills the `XXXXXX` in place inside `pattern`'s buffer, so the returned string is the
// created folder's path.
std::string temporary_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrik-texts-XXXXXX").string();
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

// `status` is the expected exit status; `says` and `never` are substrings looked for in standard
// output and standard error together.
struct Row {
  std::string what;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> says{};   // each somewhere in what the program wrote
  std::vector<std::string> never{};  // none of these anywhere
};

TEST(Texts, SayWhatTheSystemDoes) {
  ResettingServer relay;
  const std::string folder = temporary_folder();
  const std::string data = folder + "/data";
  // A sign-in saved for a machine, so that the table of saved passwords has a row.
  const std::string fingerprint =
      "0123 4567 89ab cdef 0123 4567 89ab cdef 0123 4567 89ab cdef 0123 4567 89ab cdef";
  // The two input lines answer the program's prompts for the saved sign-in.
  Result saved = run_tavrik(Launch{.args = {"saved", "os", fingerprint, "--data-dir", data}, .input = "alice\nsecret\n"});
  ASSERT_EQ(saved.status, 0) << saved.err;

  // Shared by the three `host --fps` rows; 4294967297 is 2^32 + 1, so it exceeds 32 bits and must
  // be reported as out of range rather than as not a number.
  const std::string frame_rate = "a frame rate is a number from 1 to 1000\n";
  const Row rows[] = {
      {"the help promises no start-up this system never makes, and no document or program it lacks",
       {"help"},
       0,
       {"    `tavrik startup on` makes `tavrik host` start by itself, sharing this\n"
        "    machine with its saved settings: through a systemd user service where\n"
        "    systemd runs, or a launch agent on macOS. Anywhere else it changes nothing\n"
        "    and says why."},
       {"crontab", "ARCHITECTURE.md", "phone app", "The window"}},
      {"the help's --seconds counts from being let in",
       {"help"},
       0,
       {"    --seconds <n>      Watch this long once let in, default 10; 0 until the\n"
        "                       session ends. Dialling and the consent question have\n"
        "                       limits of their own.\n"}},
      {"a negative frame rate", {"host", "--fps", "-1"}, 1, {"error: --fps: `-1` is not a number: " + frame_rate}},
      {"a word for a frame rate", {"host", "--fps", "abc"}, 1, {"error: --fps: `abc` is not a number: " + frame_rate}},
      {"a frame rate past 32 bits",
       {"host", "--fps", "4294967297"},
       1,
       {"error: --fps: `4294967297` is out of range: " + frame_rate}},
      {"probe: a negative frame rate", {"probe", "--fps", "-1"}, 1, {"error: fps must be a number from 1 to 1000\n"}},
      {"probe: a word for a frame rate", {"probe", "--fps", "abc"}, 1, {"error: fps must be a number from 1 to 1000\n"}},
      {"probe: a frame rate past 32 bits",
       {"probe", "--fps", "4294967297"},
       1,
       {"error: fps must be a number from 1 to 1000\n"}},
      {"a relay address that resets the connection",
       {"connect", "123456789012", "--relay", relay.address(), "--no-relays", "--data-dir", data, "--seconds", "1"},
       1,
       {relay.address() + ": the server at this address closed the connection without answering as a Tavrik relay "
                          "does"},
       {"reset by peer", "os error"}},
      {"the saved table: the fingerprint holds its column, and what is saved starts after it",
       {"saved", "--data-dir", data},
       0,
       {"\n  MACHINE" + std::string(72, ' ') + "  WHAT IS SAVED\n", "\n  " + fingerprint + "  sign-in "}},
      {"play --at before the recording began", {"play", "r.tvrec", "--save", "f.bmp", "--at", "-1"}, 1,
       {"error: --at needs a number of seconds, 0 or more\n"}},
      {"play --at without --save",
       {"play", "r.tvrec", "--at", "1"},
       1,
       {"error: --at picks the frame that --save writes: give --save <frame.bmp> too\n"}},
  };
  for (const auto& row : rows) {
    // Runs in the temporary folder, so relative paths such as `r.tvrec` and `f.bmp` resolve inside
    // it and are removed with it.
    Result ran = run_tavrik(Launch{.args = row.args, .cwd = folder, .timeout = std::chrono::seconds(60)});
    // Joined so that a text counts wherever it was written, in either stream.
    const std::string said = ran.out + ran.err;
    EXPECT_EQ(ran.status, row.status) << row.what << "\n" << said;
    for (const auto& text : row.says) {
      EXPECT_TRUE(said.find(text) != std::string::npos) << row.what << "\nwanted: " << text << "\ngot: " << said;
    }
    for (const auto& text : row.never) {
      EXPECT_TRUE(said.find(text) == std::string::npos) << row.what << "\nnot wanted: " << text << "\ngot: " << said;
    }
  }
  // Removes the folder, along with the data directory and the saved sign-in made above.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tavrik::testing
