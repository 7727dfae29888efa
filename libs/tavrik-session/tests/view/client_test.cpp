// The handle itself: what it answers before there is a session, a thread the system refuses, and
// disconnecting while the other machine is still being dialled or has not answered the handshake.

#include <poll.h>
#include <sys/socket.h>

#include <future>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-pal/input.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_session::testing;
using tavrik_pal::input::InputEvent;
using tavrik_pal::input::KeyStroke;
using tavrik_pal::input::PointerPosition;
using tavrik_session::view::TransportBox;
using Clock = std::chrono::steady_clock;

const std::string no_address =
    "no address given. An address looks like 192.168.1.50:7707. To reach a machine by its twelve digits alone, add a "
    "relay in the settings.";

TEST(Client, NothingToDialFailsAtOnce) {
  struct Case {
    std::optional<std::uint64_t> target;
    std::string address;
  };
  for (const auto& c : {Case{std::nullopt, "   "}, Case{std::nullopt, ""}, Case{123456789012u, ""}}) {
    auto options = viewer_options(c.address);
    options.target = c.target;
    ViewerClient client = ViewerClient::connect(std::move(options));
    Watcher watcher(client);
    auto failed = watcher.next<ViewEvent::Failed>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, no_address);
    EXPECT_TRUE(watcher.skipped.empty());
    EXPECT_TRUE(watcher.closes());
    EXPECT_EQ(client.say("hello").error(), "there is no session");
  }
}

TEST(Client, WithoutAThreadEveryCommandFindsNoSession) {
  tavrik_base::testing::fail_next_spawns(1);
  ViewerClient client = ViewerClient::connect(viewer_options("127.0.0.1:1"));
  Watcher watcher(client);
  EXPECT_TRUE(watcher.closes(1s));
  EXPECT_EQ(client.command(tavrik_session::view::ViewCommand::Browse{""}).error(), "there is no session");
  client.disconnect();
  client.disconnect();
}

// A dial that never finishes on its own: the test lets it go at the end.
struct HeldDial {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  tavrik_session::view::DirectDialer dialer() {
    return [released = released](std::string_view, tavrik_session::view::Duration)
               -> std::expected<TransportBox, tavrik_net::NetError> {
      released.wait();
      return std::unexpected(tavrik_net::NetError::message("let go"));
    };
  }
  ~HeldDial() { release.set_value(); }
};

TEST(Client, InputWithoutALinkIsCountedAndDisconnectDoesNotWaitForTheDial) {
  HeldDial held;
  auto options = viewer_options("127.0.0.1:7707");
  options.tuning.direct = held.dialer();
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  ASSERT_TRUE(watcher.next<ViewEvent::Dialing>());

  EXPECT_FALSE(client.send_input(InputEvent::PointerMove{PointerPosition::Absolute{10, 20}}));
  EXPECT_EQ(client.dropped_inputs(), 1u);
  // A key that names nothing cannot go on the wire at all: not counted.
  EXPECT_FALSE(client.send_input(InputEvent::Key{KeyStroke{}}));
  EXPECT_EQ(client.dropped_inputs(), 1u);
  client.request_full_frame();

  const auto start = Clock::now();
  client.disconnect();
  EXPECT_LT(Clock::now() - start, 10s);
  auto refused = watcher.next<ViewEvent::NotAuthorised>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "cancelled");
  EXPECT_TRUE(watcher.closes());
}

// The other end accepts the connection and then says nothing: the secure handshake would wait ten
// seconds for it, a disconnect does not.
TEST(Client, DisconnectDoesNotWaitForASilentHandshake) {
  auto [listener, address] = listen_on_loopback();
  ViewerClient client = ViewerClient::connect(viewer_options(address.text()));
  Watcher watcher(client);
  pollfd ready{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  tavrik_net::tcp::Socket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  const auto start = Clock::now();
  client.disconnect();
  EXPECT_LT(Clock::now() - start, 5s);
  auto refused = watcher.next<ViewEvent::NotAuthorised>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text, "cancelled");
}

// The other end accepts the connection and never answers the handshake, as a machine busy with
// another viewer does: the failure says what did not happen, not merely "timed out".
TEST(Client, AHandshakeNeverAnsweredIsSaidSo) {
  auto [listener, address] = listen_on_loopback();
  auto options = viewer_options(address.text());
  options.connect_timeout = 300ms;
  options.tuning.handshake_floor = 300ms;
  ViewerClient client = ViewerClient::connect(std::move(options));
  Watcher watcher(client);
  pollfd ready{listener.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10'000), 1);
  tavrik_net::tcp::Socket accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);
  auto failed = watcher.next<ViewEvent::Failed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "the machine at " + address.text() +
                              " accepted the connection but never completed the secure handshake within 0.3 s. What "
                              "listens there may not be Tavrik sharing its screen, or it may be too loaded to "
                              "answer.");
}

}  // namespace
