// The registration thread against the real relay on loopback: signing in, the keep-alive Ping,
// claiming a viewer, failures and what they are reported as, signing in again, and stopping.

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "fake_relay.hpp"
#include "relay_program.hpp"
#include "relay_registration.hpp"
#include "relay_tap.hpp"
#include "stranger.hpp"

namespace tavrik_session::share {
namespace {

using namespace std::chrono_literals;
namespace relay = tavrik_net::relay;
using Clock = std::chrono::steady_clock;
using testing::RelayProgram;
using testing::RelayTap;
using Transport = std::unique_ptr<tavrik_net::transport::Transport>;

const relay::RoutingKey key = relay::routing_key(987654321098);

// The registration thread on a thread the test can join, with both channels' receiving ends.
class Registered {
 public:
  Registered(std::string relay_address, relay::HostTimings timings, Duration retry_step) {
    auto [transports_tx, transports_rx] = tavrik_base::unbounded_channel<Transport>();
    auto [events_tx, events_rx] = tavrik_base::unbounded_channel<ShareEvent>();
    transports = std::move(transports_rx);
    events = std::move(events_rx);
    registration_ = std::make_shared<RelayRegistration>(RelayRegistration{
        std::move(transports_tx), std::move(events_tx), std::move(relay_address), stop, key, timings, retry_step});
    thread_ = std::thread([r = registration_] { run_relay_registration(*r); });
    registration_.reset();  // the thread owns its senders alone
  }
  ~Registered() {
    stop->store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Stops the thread and gives how long it took to end.
  Clock::duration stop_and_join() {
    const auto start = Clock::now();
    stop->store(true);
    thread_.join();
    return Clock::now() - start;
  }

  // The next event, which must be `Kind`.
  template <class Kind>
  Kind next(Duration timeout = 10s) {
    auto event = events.recv_for(timeout);
    if (!event) {
      ADD_FAILURE() << "no event came";
      return {};
    }
    auto* kind = event->template as<Kind>();
    if (!kind) {
      ADD_FAILURE() << "event " << event->value.index() << " came instead";
      return {};
    }
    return *kind;
  }

  // How a wait of `wait` for one more event ends; an event that comes instead fails the test.
  std::optional<tavrik_base::RecvError> no_event(Duration wait) {
    auto event = events.recv_for(wait);
    if (!event) return event.error();
    ADD_FAILURE() << "event " << event->value.index() << " came";
    return std::nullopt;
  }

  tavrik_base::Receiver<Transport> transports;
  tavrik_base::Receiver<ShareEvent> events;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

 private:
  std::shared_ptr<RelayRegistration> registration_;
  std::thread thread_;
};

relay::MessageBytes message(relay::Kind kind, const relay::Ticket& ticket = {}) {
  return relay::RelayMessage{kind, key, ticket}.encode();
}

std::vector<std::uint8_t> bytes_of(const relay::MessageBytes& m) { return {m.begin(), m.end()}; }

TEST(RelayRegistration, SignsInPingsOnTimeAndHandsOverTheViewersItClaims) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  RelayTap tap(program.address());
  const auto ping_interval = 400ms;
  Registered host(tap.address(), {.timeout = 5s, .ping_interval = ping_interval, .poll = 50ms}, 20ms);

  EXPECT_EQ(host.next<ShareEvent::RelaySignedIn>().relay, tap.address());
  ASSERT_TRUE(program.saw("signed in"));

  // The first Ping comes a whole interval after the Register, never sooner.
  auto registered = tap.host_sent(0, relay::message_size, 5s);
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->second, bytes_of(message(relay::Kind::Register)));
  auto pinged = tap.host_sent(0, 2 * relay::message_size, 5s);
  ASSERT_TRUE(pinged);
  EXPECT_GE(pinged->first - registered->first, ping_interval);
  EXPECT_EQ(std::vector(pinged->second.begin() + relay::message_size, pinged->second.end()),
            bytes_of(message(relay::Kind::Ping)));

  // A message from the relay cut across several polls is still read whole: the Wanted behind it
  // is understood.
  const auto ping = message(relay::Kind::Ping);
  tap.send_to_host(0, std::span(ping).first(20));
  std::this_thread::sleep_for(200ms);  // four polls end with the message half read
  tap.send_to_host(0, std::span(ping).subspan(20));

  auto viewer = std::async(std::launch::async, [&] { return relay::request(program.address(), key, 10s); });
  auto claimed = host.transports.recv_for(10s);
  ASSERT_TRUE(claimed) << "no viewer was handed over";
  auto joined = viewer.get();
  ASSERT_TRUE(joined) << joined.error().text();
  EXPECT_EQ(tavrik_net::transport::path_text((*claimed)->facts().route),
            "L9 relayed through a server, end to end encrypted");

  // The claimed connection is the viewer's, with no read time-out left on it.
  auto host_halves = (*claimed)->split();
  auto viewer_halves = (*joined)->split();
  ASSERT_TRUE(host_halves && viewer_halves);
  const std::string hello = "hello";
  ASSERT_TRUE(viewer_halves->writer->send(std::span(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size())));
  std::array<std::uint8_t, 5> got{};
  auto n = host_halves->reader->recv(got, 5s);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(std::string(got.begin(), got.begin() + *n), hello);

  EXPECT_EQ(host.no_event(0s), tavrik_base::RecvError::timeout);
}

TEST(RelayRegistration, AClaimTheRelayRefusesSignsOutAtOnceAndThenSignsInAgain) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  RelayTap tap(program.address());
  // A pause of 4 s, to tell signing out before it from signing out after it.
  Registered host(tap.address(), {.timeout = 5s, .poll = 50ms}, 200ms);
  host.next<ShareEvent::RelaySignedIn>();
  ASSERT_TRUE(program.saw("signed in"));

  // A Wanted whose ticket the relay does not hold (one it has already given up, say).
  relay::Ticket stale;
  stale.fill(0x5a);
  tap.send_to_host(0, message(relay::Kind::Wanted, stale));

  auto failed = host.next<ShareEvent::RelayFailed>();
  EXPECT_EQ(failed.relay, tap.address());
  EXPECT_EQ(failed.error, "link closed: the relay rejected the request");
  ASSERT_TRUE(program.saw("signed out", 2s)) << "the control channel was kept through the pause";
  // So a viewer asking now hears at once that the machine is not there.
  auto asked = relay::request(program.address(), key, 2s);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().text(), "cannot reach " + program.address() + ": " +
                                      std::string(relay::status_text(relay::RelayStatus::NotHere)));

  EXPECT_EQ(host.next<ShareEvent::RelaySignedIn>().relay, tap.address());
  EXPECT_TRUE(program.saw("signed in"));
}

// Another connection signing in with this machine's key takes its registration over; the relay
// says so, and the host takes it back at once. When that keeps happening (another live
// connection with the same digits), the host pauses between registrations as after any failure,
// rather than trade places as fast as the network allows.
TEST(RelayRegistration, ATakenOverRegistrationIsTakenBackAtOnceUnlessItKeepsHappening) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  const auto pause = 20 * 100ms;
  Registered host(program.address(), {.timeout = 5s, .poll = 20ms}, 100ms);
  host.next<ShareEvent::RelaySignedIn>();
  ASSERT_TRUE(program.saw("signed in"));
  testing::Stranger stranger(program.address());

  std::this_thread::sleep_for(pause + 100ms);  // signed in for longer than a pause
  ASSERT_EQ(stranger.send(relay::Kind::Register, key), relay::RelayStatus::GoAhead);
  auto failed = host.next<ShareEvent::RelayFailed>();
  const auto told = Clock::now();
  EXPECT_EQ(failed.relay, program.address());
  EXPECT_EQ(failed.error, relay::taken_over_text);
  EXPECT_EQ(host.next<ShareEvent::RelaySignedIn>().relay, program.address());
  EXPECT_LT(Clock::now() - told, pause / 2) << "not signed in again at once";
  ASSERT_TRUE(program.saw("signed in again, replacing an older connection"));  // the stranger's
  ASSERT_TRUE(program.saw("signed in again, replacing an older connection"));  // the host's

  // At once again: this time the host had held its place only a moment.
  ASSERT_EQ(stranger.send(relay::Kind::Register, key), relay::RelayStatus::GoAhead);
  EXPECT_EQ(host.next<ShareEvent::RelayFailed>().error, relay::taken_over_text);
  const auto told_again = Clock::now();
  EXPECT_EQ(host.next<ShareEvent::RelaySignedIn>().relay, program.address());
  EXPECT_GE(Clock::now() - told_again, pause - 200ms) << "traded places without a pause";
}

TEST(RelayRegistration, FailedRegistrationsAreReportedOnceAndARestartedRelayIsSignedInToAgain) {
  // First an older relay on the port, refusing every registration with its version.
  std::optional<relay::testing::FakeRelay> older(std::in_place);
  const std::string address = older->address();
  Registered host(address, {.timeout = 5s, .poll = 50ms}, 10ms);
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto end = older->accept();
    ASSERT_TRUE(end.read_message());
    auto answer = relay::RelayAnswer{relay::RelayStatus::GoAhead}.encode();
    answer[4] = 2;
    end.write(answer);
    // The host closes first, so no closed connection of the port lingers on this side to keep
    // the relay below from listening there.
    EXPECT_TRUE(end.read(1).empty());
  }
  auto failed = host.next<ShareEvent::RelayFailed>();
  EXPECT_EQ(failed.relay, address);
  EXPECT_EQ(failed.error, "cannot reach " + address + ": " +
                              std::string(relay::status_text(relay::RelayStatus::WrongVersion)));

  // The real relay takes the port over; the registration that follows succeeds.
  older.reset();
  auto program = std::make_unique<RelayProgram>(address);
  ASSERT_EQ(program->address(), address);
  EXPECT_EQ(host.next<ShareEvent::RelaySignedIn>().relay, address);

  // It goes down: the signed-in channel's end is reported whatever came before; attempts while
  // it is away are not.
  program.reset();
  EXPECT_EQ(host.next<ShareEvent::RelayFailed>().error, "link closed: the relay closed the connection");
  program = std::make_unique<RelayProgram>(address);
  ASSERT_EQ(program->address(), address);
  EXPECT_EQ(host.next<ShareEvent::RelaySignedIn>().relay, address);
  EXPECT_TRUE(program->saw("signed in"));
}

TEST(RelayRegistration, StoppingEndsTheThreadWithinAStep) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  RelayProgram gone;  // a relay that was there a moment ago
  const std::string nobody = gone.address();
  gone.crash();

  // The real 250 ms steps and polls; a wait of the whole 5 s pause would show.
  {
    Registered waiting(nobody, {.timeout = 5s}, 250ms);
    waiting.next<ShareEvent::RelayFailed>();
    EXPECT_LT(waiting.stop_and_join(), 2s) << "between attempts";
  }
  {
    Registered signed_in(program.address(), {.timeout = 5s}, 250ms);
    signed_in.next<ShareEvent::RelaySignedIn>();
    ASSERT_TRUE(program.saw("signed in"));
    EXPECT_LT(signed_in.stop_and_join(), 2s) << "signed in";
    EXPECT_TRUE(program.saw("signed out"));
    EXPECT_EQ(signed_in.no_event(0s), tavrik_base::RecvError::disconnected);
  }
}

TEST(RelayRegistration, AViewerClaimedAfterTheServerEndedIsDroppedQuietly) {
  RelayProgram program;
  ASSERT_FALSE(program.address().empty()) << "the relay did not start";
  Registered host(program.address(), {.timeout = 5s, .poll = 50ms}, 20ms);
  host.next<ShareEvent::RelaySignedIn>();
  ASSERT_TRUE(program.saw("signed in"));
  host.transports = {};  // the server is gone

  auto joined = relay::request(program.address(), key, 10s);
  ASSERT_TRUE(joined) << joined.error().text();
  // The host's side of the pair closed with the transport nobody took, and the thread ended
  // without a word, signing out.
  auto halves = (*joined)->split();
  ASSERT_TRUE(halves);
  std::uint8_t byte;
  auto end = halves->reader->recv(std::span(&byte, 1), 10s);
  ASSERT_TRUE(end) << end.error().text();
  EXPECT_EQ(*end, 0u);
  EXPECT_TRUE(program.saw("signed out"));
  EXPECT_EQ(host.no_event(10s), tavrik_base::RecvError::disconnected);
}

}  // namespace
}  // namespace tavrik_session::share
