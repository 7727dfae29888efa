#pragma once
// What the host's tests share: a fixture that runs every test inside a network of its own, a
// data folder with a known identity, and a `tavrik host` started there and read as it goes.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "spawn.hpp"
#include "support/scripted_viewer.hpp"
#include "support/test_host.hpp"
#include "tavrik-proto/access.hpp"

namespace tavrik::testing {

using namespace std::chrono_literals;

// Waits that only a broken program would reach; a loaded machine under a sanitizer stays far below.
inline constexpr std::chrono::milliseconds kPatience = 30s;

// The name every host of these tests goes by.
inline constexpr const char* kMachineName = "test machine";

class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;

  // The data folder, holding the identity of test_identity(0x48).
  const std::filesystem::path& data() const { return data_; }
  std::string data_text() const { return data_.string(); }
  // Replaces settings.txt.
  void settings(const std::string& text) const;
  // `tavrik host` with the data folder, --no-relays and `args`, its environment naming the machine.
  Launch host_launch(std::vector<std::string> args, std::string input = {}) const;

  // The identity the data folder holds.
  const tavrik_crypto::identity::DeviceId& host_id() const;

 private:
  tavrik_session::testing::TempFolder folder_;
  std::filesystem::path data_;
};

// A `tavrik host` started and read as it runs.
class RunningHost {
 public:
  explicit RunningHost(const Launch& how) : child_(TAVRIK_PROGRAM, how) {}

  // Waits for the banner and the first "waiting" line; false when they do not come.
  bool started();
  // The port from the banner's "listening on" line (after `started`).
  std::uint16_t port() const { return port_; }
  tavrik_net::tcp::SocketAddress address() const;

  // A viewer on loopback, connected to this host.
  std::unique_ptr<tavrik_session::testing::ScriptedViewer> viewer();
  // A viewer that asks the person at this host to let it in, once the question is on screen.
  std::unique_ptr<tavrik_session::testing::ScriptedViewer> asking(tavrik_proto::access::Permissions want,
                                                                  std::string note = {});

  Child& child() { return child_; }
  const std::string& out() const { return child_.out(); }
  // Waits for `text` in the output after what has been looked at so far, and moves past it.
  bool next(std::string_view text);
  // How often `text` occurs in the output.
  std::size_t count(std::string_view text) const;

 private:
  Child child_;
  std::uint16_t port_ = 0;
  std::size_t seen_ = 0;
};

// The port of the banner's "listening on" line in what a host printed.
std::optional<std::uint16_t> listening_port(std::string_view out);

// Whether `text` holds a run of the shape `pattern`, in which "#" stands for one or more digits
// and "*" for any characters of one line; everything else stands for itself.
bool has_shape(std::string_view text, std::string_view pattern);

}  // namespace tavrik::testing
