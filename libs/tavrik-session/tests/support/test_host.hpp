#pragma once
// A share server on 127.0.0.1, on a port of its own, with port mapping and public-address
// discovery off, no relays and a temporary data folder: the host side of the engine's tests.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/scripted_viewer.hpp"
#include "support/test_desk.hpp"
#include "tavrik-session/policy/policy.hpp"
#include "tavrik-session/share/server.hpp"

namespace tavrik_session::testing {

using share::ShareEvent;

// A folder under the system's temporary folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A listening socket on 127.0.0.1 port 0, and the address it got.
std::pair<tavrik_net::tcp::Socket, tavrik_net::tcp::SocketAddress> listen_on_loopback();

// A TCP connection to `host` made from the loopback address `source` (such as "127.0.0.2"), so
// that a test can play a stranger the host counts apart from its viewer on 127.0.0.1.
std::expected<tavrik_net::tcp::Socket, std::string> connect_from(std::string_view source,
                                                                const tavrik_net::tcp::SocketAddress& host);

// Options for a host on loopback: the host's identity, the given policy, nothing that leaves the
// machine; history and downloads go into `data`.
share::ShareOptions test_options(policy::PolicyConfig policy, const std::filesystem::path& data);

// A policy that asks the person at the host (30 s) and offers a one-time password.
policy::PolicyConfig password_policy(std::string_view password);

class TestHost {
 public:
  // `adjust` may change the options before the server starts. The host works on `desk()`.
  explicit TestHost(policy::PolicyConfig policy, const std::function<void(share::ShareOptions&)>& adjust = {});

  share::ShareHandle& handle() { return *handle_; }
  const tavrik_net::tcp::SocketAddress& address() const { return address_; }
  const std::filesystem::path& data() const { return data_.path(); }
  TestDesk& desk() { return *desk_; }
  std::filesystem::path history_path() const { return data_.path() / "history.txt"; }

  std::expected<ScriptedViewer, std::string> connect(ViewerOptions options = {}) {
    return ScriptedViewer::connect(address_, std::move(options));
  }

  // The next event, or nothing when none came in time (or the channel closed).
  std::optional<ShareEvent> next_event(Duration timeout = 10s);
  // The next event of this kind; the events skipped on the way are kept in `skipped`.
  template <class Kind>
  std::optional<Kind> next(Duration timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto event = next_event(std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now()));
      if (!event) return std::nullopt;
      if (auto* kind = event->template as<Kind>()) return std::move(*kind);
      skipped.push_back(std::move(*event));
    }
  }

  // Drops the handle, which stops the server.
  void stop() { handle_.reset(); }

  std::vector<ShareEvent> skipped;

 private:
  TempFolder data_;
  std::shared_ptr<TestDesk> desk_ = std::make_shared<TestDesk>();
  tavrik_net::tcp::SocketAddress address_;
  std::optional<share::ShareHandle> handle_;
};

// Connects a viewer, signs it in with `password` asking for `want`, and waits for the host's
// `Connected`; the error says which step failed.
std::expected<ScriptedViewer, std::string> let_in(TestHost& host, std::string_view password, Permissions want,
                                                  ViewerOptions options = {});

}  // namespace tavrik_session::testing
