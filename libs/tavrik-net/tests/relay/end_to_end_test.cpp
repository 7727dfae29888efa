// A host and a viewer built from the relay client's steps meet through the real relay program,
// and the secure transport and the link run end to end across its splice.

#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "relay_process.hpp"
#include "tavrik-net/link.hpp"
#include "tavrik-net/relay_client.hpp"
#include "tavrik-net/secure_transport.hpp"
#include "tavrik-proto/session.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrik_net;
using relay::testing::RelayProcess;
using tavrik_crypto::identity::Identity;

// Builds an identity from a seed whose every byte is `fill`, so the same fill always gives the
// same identity. The fixture's two fills give the host and the viewer different device
// identifiers.
std::shared_ptr<const Identity> identity(std::uint8_t fill) {
  tavrik_crypto::identity::Key seed;
  seed.fill(fill);
  return std::make_shared<const Identity>(Identity::from_seed(seed));
}

// Views the characters of `s` as bytes without copying. The span is valid only while `s`'s storage
// lives, which holds for the literals and the long-lived strings the tests pass.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Collects up to `count` bytes, asking each recv for no more than what is still missing so it
// never takes bytes meant for a later read. It stops early on a receive error or on 0 (end of
// stream). Each recv waits up to 5 s, so a short result means the peer ended, failed or went
// quiet.
std::string receive(transport::TransportReader& reader, std::size_t count) {
  std::string out;
  std::vector<std::uint8_t> buffer(count);
  while (out.size() < count) {
    auto n = reader.recv(std::span(buffer).first(count - out.size()), 5s);
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<char*>(buffer.data()), *n);
  }
  return out;
}

// Both sides of one relayed connection, paired through `relay` by the client steps: the host
// signs in and turns its control loop until it claims the viewer that asked for it.
struct Relayed {
  std::unique_ptr<transport::Transport> host;
  std::unique_ptr<transport::Transport> viewer;
};

// Pairs a host and a viewer for one routing key. Either member comes back null when a step failed,
// and that step has already recorded a test failure.
Relayed pair_through(RelayProcess& relay, const Identity& host_identity) {
  const auto key = relay::routing_key(host_identity.device_id);
  auto control = relay::HostControl::sign_in(relay.address(), key, {.timeout = 5s, .poll = 20ms});
  EXPECT_TRUE(control) << control.error().text();
  if (!control) return {};
  // The relay answers a Register before it files it; a Request sent in between would not find it.
  EXPECT_TRUE(relay.wait_for_line("signed in", 5s));

  // The request does not return until the relay answers, and the relay answers only after the host
  // has dialled back. So the request must run on its own thread while this one turns the host's
  // control loop.
  auto viewer = std::async(std::launch::async, [&] { return relay::request(relay.address(), key, 5s); });
  std::unique_ptr<transport::Transport> host;
  // Each turn gives an error, which ends the loop, or an empty optional when nothing was claimed
  // yet, or the host's end of the splice. The 10 s deadline bounds the loop if no Wanted message
  // ever arrives.
  for (auto give_up = relay::Clock::now() + 10s; !host && relay::Clock::now() < give_up;) {
    auto turned = control->turn();
    EXPECT_TRUE(turned) << turned.error().text();
    if (!turned) break;
    if (*turned) host = std::move(**turned);
  }
  // Taken only after the loop, so the viewer's thread is always joined, even when the host gave
  // up; the request's own 5 s limit bounds this wait.
  auto joined = viewer.get();
  EXPECT_TRUE(joined) << joined.error().text();
  return Relayed{std::move(host), joined ? std::move(*joined) : nullptr};
}

class RelayedSession : public ::testing::Test {
 protected:
  // Without the compile definition the relay program was not built, so every test is skipped. An
  // empty address means the program never printed its listening line, and the test stops here
  // instead of dialling nowhere.
  void SetUp() override {
#ifndef TAVRIK_RELAY_PROGRAM
    GTEST_SKIP() << "the relay program is not part of this build";
#else
    relay_ = std::make_unique<RelayProcess>(TAVRIK_RELAY_PROGRAM);
    ASSERT_FALSE(relay_->address().empty()) << "the relay program did not start listening";
#endif
  }

  struct Secured {
    secure::SecureTransport host;
    secure::SecureTransport viewer;
  };

  // Pairs the two through the relay and runs the secure handshake across the splice, the viewer
  // as initiator expecting the host's identifier.
  std::optional<Secured> secure_pair() {
    // A failed pairing has already recorded its failure, so only the empty result is passed on.
    auto [host, viewer] = pair_through(*relay_, *host_identity_);
    if (!host || !viewer) return std::nullopt;
    EXPECT_EQ(host->facts().route, transport::Route::RelayServer);
    EXPECT_EQ(viewer->facts().route, transport::Route::RelayServer);

    // The host passes an empty `expected` and takes whatever identity the viewer proves; only the
    // viewer checks the peer against a known device identifier.
    secure::SecureOptions host_options{.identity = host_identity_, .role = secure::role_host, .expected = {}};
    secure::SecureOptions viewer_options{.identity = viewer_identity_, .role = secure::role_connecting,
                                         .expected = host_identity_->device_id};
    // Each side's handshake waits for the other's messages, so the two must run at once. The
    // host's transport is moved into the lambda because `establish` takes ownership of it.
    auto host_side = std::async(std::launch::async, [&, h = std::move(host)]() mutable {
      return secure::SecureTransport::establish(std::move(h), host_options);
    });
    auto viewer_secure = secure::SecureTransport::establish(std::move(viewer), viewer_options);
    // The host's result is collected before either result is checked, so the thread is joined on
    // every path out of this method.
    auto host_secure = host_side.get();
    EXPECT_TRUE(viewer_secure) << viewer_secure.error().text();
    EXPECT_TRUE(host_secure) << host_secure.error().text();
    if (!viewer_secure || !host_secure) return std::nullopt;
    return Secured{std::move(*host_secure), std::move(*viewer_secure)};
  }

  std::unique_ptr<RelayProcess> relay_;
  // Fixed seeds: the same two identities in every test, and distinct from each other.
  std::shared_ptr<const Identity> host_identity_ = identity(0x11);
  std::shared_ptr<const Identity> viewer_identity_ = identity(0x22);
};

TEST_F(RelayedSession, SecureTransportRunsEndToEndThroughTheSplice) {
  auto secured = secure_pair();
  ASSERT_TRUE(secured);
  auto& [host_secure, viewer_secure] = *secured;

  // Each side proved the other's identity, and both saw the same handshake.
  EXPECT_EQ(viewer_secure.peer_id(), host_identity_->device_id);
  EXPECT_EQ(host_secure.peer_id(), viewer_identity_->device_id);
  EXPECT_EQ(viewer_secure.short_authentication_string(), host_secure.short_authentication_string());
  // Both ends must report the same facts, so one loop checks each of them.
  for (auto* secure : {&viewer_secure, &host_secure}) {
    EXPECT_TRUE(secure->facts().encrypted);
    EXPECT_EQ(transport::path_text(secure->facts().route), "L9 relayed through a server, end to end encrypted");
  }

  // Split into a reader and a writer, so one thread can send while another receives.
  auto viewer_halves = viewer_secure.split();
  auto host_halves = host_secure.split();
  ASSERT_TRUE(viewer_halves && host_halves);
  // One letter every 997 positions breaks the run of 'x', so a dropped, repeated or reordered
  // chunk changes the string instead of passing as identical filler.
  std::string big(200'000, 'x');  // several records, more than one copy buffer of the relay
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  // The send runs on its own thread because 200 000 bytes outgrow the socket and relay buffers.
  // The send can only finish while this thread is reading them.
  auto sent = std::async(std::launch::async, [&] { return viewer_halves->writer->send(bytes_of(big)); });
  EXPECT_EQ(receive(*host_halves->reader, big.size()), big);
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(host_halves->writer->send(bytes_of("and back")));
  EXPECT_EQ(receive(*viewer_halves->reader, 8), "and back");

  // Closing one direction reaches the other end through the relay.
  viewer_halves->writer->close();
  std::uint8_t byte;
  // After the viewer closes its writer, the host's reader returns 0 (an orderly end of stream)
  // rather than an error, within 5 s.
  auto end = host_halves->reader->recv(std::span(&byte, 1), 5s);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
}

TEST_F(RelayedSession, LinkRunsEndToEndThroughTheRelay) {
  auto secured = secure_pair();
  ASSERT_TRUE(secured);

  // Only the host's link carries capabilities and a new session identifier; the viewer's options
  // leave both at their defaults.
  link::LinkOptions host_options{.name = "relayed host",
                                 .device_id = host_identity_->device_id,
                                 .capabilities = link::host_capabilities(true),
                                 .role = link::Role::Host,
                                 .session_id = link::new_session_id()};
  link::LinkOptions viewer_options{.name = "relayed viewer",
                                   .device_id = viewer_identity_->device_id,
                                   .role = link::Role::Client};
  // As with the handshake, each link's opening waits on the other end, so the host's `open` runs
  // on another thread.
  auto host_side = std::async(std::launch::async, [&] { return link::Link::open(std::move(secured->host), host_options); });
  auto viewer = link::Link::open(std::move(secured->viewer), viewer_options);
  auto host = host_side.get();
  ASSERT_TRUE(viewer) << viewer.error().text();
  ASSERT_TRUE(host) << host.error().text();

  for (const auto& end : {*viewer, *host}) {
    EXPECT_EQ(end->route(), transport::Route::RelayServer);
    EXPECT_TRUE(end->encrypted());
    EXPECT_EQ(transport::path_text(end->route()), "L9 relayed through a server, end to end encrypted");
  }
  EXPECT_EQ((*viewer)->peer_id(), host_identity_->device_id);
  EXPECT_EQ((*host)->peer_id(), viewer_identity_->device_id);

  // A chat line one way, a picture larger than the relay's copy buffer the other.
  ASSERT_TRUE((*viewer)->send_control(link::Control::Chat{"hello through the relay"}));
  // Waits up to 5 s for the next event; the chat has to arrive as a Received event holding a
  // control message.
  auto said = (*host)->next_event(5s);
  ASSERT_TRUE(said && said->is<link::LinkEvent::Received>());
  auto* chat = said->as<link::LinkEvent::Received>()->message.as<link::Incoming::Control>();
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->message, link::Control(link::Control::Chat{"hello through the relay"}));

  std::vector<std::uint8_t> picture(300'000);
  // The value depends on the index and on the index shifted right by 12, so the bytes keep varying
  // across all 300 000. A misplaced or repeated chunk then fails the comparison.
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  tavrik_proto::video::FrameMeta meta;
  meta.sequence = 7;
  meta.self_contained = true;
  ASSERT_TRUE((*host)->send(tavrik_proto::session::frame_video(meta, picture)));
  auto shown = (*viewer)->next_event(5s);
  ASSERT_TRUE(shown && shown->is<link::LinkEvent::Received>());
  auto* video = shown->as<link::LinkEvent::Received>()->message.as<link::Incoming::Video>();
  ASSERT_TRUE(video);
  auto* frame = std::get_if<tavrik_proto::video::VideoMessage::Frame>(&video->message.value);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->meta, meta);
  EXPECT_EQ(frame->data, picture);

  // The viewer leaving reaches the host through the relay.
  (*viewer)->shutdown(link::ByeReason::Closed, "done");
  // Destroying the viewer's link after `shutdown` closes its side of the splice; the host must see
  // that as an Ended event.
  viewer->reset();
  std::optional<link::LinkEvent> event;
  // Other events may come before Ended, so the host polls in 100 ms steps for up to 5 s. After the
  // loop, `event` holds the last thing polled.
  for (auto give_up = relay::Clock::now() + 5s; relay::Clock::now() < give_up;) {
    event = (*host)->next_event(100ms);
    if (event && event->is<link::LinkEvent::Ended>()) break;
  }
  ASSERT_TRUE(event && event->is<link::LinkEvent::Ended>());
}

}  // namespace
