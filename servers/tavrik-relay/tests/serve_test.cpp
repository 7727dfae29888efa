// The connection service driven in this process with short time limits: the slow cases, the
// hand-over races and the overload behaviour that the real program's fixed timings make slow.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "support.hpp"
#include "tavrik-crypto/random.hpp"
#include "tavrik-relay/program.hpp"
#include "tavrik-relay/service.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-relay/threads.hpp"

namespace tavrik_relay {
namespace {

using namespace relay_test;

// Lines the relay wrote, to wait on.
class Lines {
 public:
  void add(std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    }
    changed_.notify_all();
  }
  // The first unread line, within the time-out.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return read_ < lines_.size(); })) return std::nullopt;
    return lines_[read_++];
  }
  std::size_t unread() {
    std::lock_guard lock(mutex_);
    return lines_.size() - read_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  std::size_t read_ = 0;
};

// An in-process relay: each accepted connection is served on a thread of the test's own, joined
// at the end, with the given time limits.
class TestRelay {
 public:
  explicit TestRelay(Timings timings, Limits limits = {}) : listener_(listen_loopback()) {
    auto out = out_, err = err_;
    context_ = Context{std::make_shared<registry::Shared>(),
                       std::make_shared<Log>(false, [out](std::string_view l) { out->add(l); },
                                             [err](std::string_view l) { err->add(l); }),
                       timings, limits};
    port_ = port_of(listener_.get());
    acceptor_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        servers_.emplace_back([fd, context = context_] { serve(Fd(fd), context); });
      }
    });
  }
  ~TestRelay() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (auto& t : servers_) t.join();
  }

  std::uint16_t port() const { return port_; }
  Context& context() { return context_; }
  Lines& out() { return *out_; }
  Lines& err() { return *err_; }

 private:
  Fd listener_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Lines> out_ = std::make_shared<Lines>();
  std::shared_ptr<Lines> err_ = std::make_shared<Lines>();
  Context context_;
  std::mutex mutex_;
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

Timings short_timings() {
  Timings t;
  t.first_wait = 300ms;
  t.first_message = 600ms;
  t.dial_back = 400ms;
  t.viewer_first = 300ms;
  t.control_idle = 10s;
  t.wanted_send = 200ms;
  return t;
}

// A host signed in with key `k`: its control connection.
Fd sign_in(TestRelay& relay, const RoutingKey& k) {
  Fd control = connect_to(relay.port());
  send_bytes(control.get(), message(1, k));
  EXPECT_EQ(read_status(control.get()), 0);
  EXPECT_EQ(relay.out().next(), "  " + name_of(control.get()) + ": " + hex8(k) + " signed in\n");
  return control;
}

TEST(Serve, FirstMessageStalledOrTrickledIsClosedWithoutAnswerOrLine) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first_wait;
    std::chrono::milliseconds gap;  // between single bytes
    int trickled;
  };
  // 53 bytes then silence: the per-wait limit (300 ms). One byte every 200 ms, ten times within
  // each wait: each wait is short enough, but the whole message is held to its own limit (600 ms).
  for (const Case c : {Case{"stalled", 300ms, 0ms, 0}, Case{"trickled", 2000ms, 200ms, 20}}) {
    SCOPED_TRACE(c.name);
    Timings t = short_timings();
    t.first_wait = c.first_wait;
    TestRelay relay(t);
    Fd client = connect_to(relay.port());
    const auto start = Clock::now();
    if (c.trickled == 0) {
      Bytes m = message(1, key_of(1));
      m.pop_back();
      send_bytes(client.get(), m);
    } else {
      for (int i = 0; i < c.trickled && quiet_for(client.get(), c.gap); ++i) send_text(client.get(), "T");
    }
    EXPECT_EQ(wait_end(client.get(), 10s), Peer::closed);
    const auto took = Clock::now() - start;
    EXPECT_GE(took, c.trickled ? 600ms : 300ms);
    // A trickle held only to the per-wait limit would go on for 4 s and then wait 2 s more.
    EXPECT_LT(took, c.trickled ? 4000ms : 3000ms);
    EXPECT_EQ(relay.out().unread(), 0u);
  }
}

TEST(Serve, HostThatNeverDialsBackLeavesTheMachineIdleAgain) {
  TestRelay relay(short_timings());
  const RoutingKey k = key_of(3);
  Fd control = sign_in(relay, k);
  for (int round = 0; round < 2; ++round) {
    Fd viewer = connect_to(relay.port());
    send_bytes(viewer.get(), message(2, k));
    ASSERT_TRUE(read_wanted(control.get(), k));
    EXPECT_EQ(read_status(viewer.get(), 3000ms), 1);
    EXPECT_EQ(relay.out().next(), "  " + name_of(viewer.get()) + ": " + hex8(k) + " never dialled back\n");
    // The machine is idle again by the time the viewer's connection closes.
    EXPECT_EQ(wait_end(viewer.get()), Peer::closed);
  }
  // The late Accept finds nothing to claim.
  Fd late = connect_to(relay.port());
  send_bytes(late.get(), message(3, k, Ticket{}));
  EXPECT_EQ(read_status(late.get()), 3);
}

TEST(Serve, SweepWakesAWaitingRequestAtOnce) {
  Timings t = short_timings();
  t.dial_back = 30s;
  t.pairing_max_age = 0ms;
  TestRelay relay(t);
  const RoutingKey k = key_of(4);
  Fd control = sign_in(relay, k);
  Fd viewer = connect_to(relay.port());
  send_bytes(viewer.get(), message(2, k));
  ASSERT_TRUE(read_wanted(control.get(), k));

  const auto start = Clock::now();
  sweep_once(relay.context());
  EXPECT_EQ(read_status(viewer.get()), 1);
  EXPECT_LT(Clock::now() - start, 5s);
  std::set<std::string> lines{*relay.out().next(), *relay.out().next()};
  EXPECT_EQ(lines, (std::set<std::string>{"  dropped 1 pairing(s) nobody came back for\n",
                                          "  " + name_of(viewer.get()) + ": " + hex8(k) + " never dialled back\n"}));
}

TEST(Serve, ATicketClaimedJustAsTheWaitRunsOutStillPairs) {
  TestRelay relay(short_timings());
  const RoutingKey k = key_of(11);
  Fd control = sign_in(relay, k);
  Fd viewer = connect_to(relay.port());
  send_bytes(viewer.get(), message(2, k));
  auto ticket = read_wanted(control.get(), k);
  ASSERT_TRUE(ticket);

  // Claim the ticket as an Accept would, but only after the request's wait has run out while it
  // could not yet take the registry lock to give up.
  std::optional<registry::HandOverSender> sender;
  {
    std::lock_guard lock(relay.context().registry->mutex);
    std::this_thread::sleep_for(relay.context().timings.dial_back + 200ms);
    sender = relay.context().registry->registry.claim(*ticket, k);
  }
  ASSERT_TRUE(sender);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd host(fds[0]);
  sender->send(Fd(fds[1]));
  sender.reset();

  EXPECT_EQ(read_status(viewer.get()), 0);
  EXPECT_EQ(relay.out().next(), "  " + name_of(viewer.get()) + " <-> " + hex8(k) + " paired\n");
  send_text(viewer.get(), "through");
  EXPECT_EQ(recv_text(host.get(), 7), "through");
}

TEST(Serve, PairIdleLongerThanEveryTimeLimitStillCarriesData) {
  TestRelay relay(short_timings());
  const RoutingKey k = key_of(5);
  Fd control = sign_in(relay, k);
  Fd viewer = connect_to(relay.port());
  send_bytes(viewer.get(), concat(message(2, k), "open"));  // a viewer speaks first, at once
  auto ticket = read_wanted(control.get(), k);
  ASSERT_TRUE(ticket);
  Fd second = connect_to(relay.port());
  send_bytes(second.get(), message(3, k, *ticket));
  ASSERT_EQ(read_status(second.get()), 0);
  ASSERT_EQ(read_status(viewer.get()), 0);
  relay.out().next();  // paired
  EXPECT_EQ(recv_text(second.get(), 4), "open");

  // Longer than every limit a connection has before it is paired, and than the viewer's first wait.
  std::this_thread::sleep_for(1200ms);
  send_text(viewer.get(), "ping");
  EXPECT_EQ(recv_text(second.get(), 4), "ping");
  send_text(second.get(), "pong");
  EXPECT_EQ(recv_text(viewer.get(), 4), "pong");
}

TEST(Serve, SilentControlChannelIsDroppedWhilePingsKeepItSignedIn) {
  Timings t = short_timings();
  t.control_idle = 1500ms;  // ten times the pings' pace below
  TestRelay relay(t);
  const RoutingKey quiet_key = key_of(6), busy_key = key_of(7);
  // The pinging host signs in first: without its pings it would be the first to go.
  Fd pinging = sign_in(relay, busy_key);
  Fd silent = sign_in(relay, quiet_key);
  // Pings, and any other 54 bytes, are read and dropped; each resets the idle limit.
  std::atomic<bool> stop{false};
  std::thread pinger([&] {
    for (int i = 0; !stop; ++i) {
      send_bytes(pinging.get(), i % 2 ? message(5, busy_key) : Bytes(54, 0xEE));
      std::this_thread::sleep_for(150ms);  // the host's pace, not a wait for anything
    }
  });
  auto first_out = relay.out().next(10s);
  stop = true;
  pinger.join();
  EXPECT_EQ(first_out, "  " + name_of(silent.get()) + ": " + hex8(quiet_key) + " signed out\n");
  EXPECT_EQ(wait_end(silent.get()), Peer::closed);

  Fd viewer = connect_to(relay.port());
  send_bytes(viewer.get(), message(2, busy_key));
  EXPECT_TRUE(read_wanted(pinging.get(), busy_key));
}

TEST(Serve, HostThatDoesNotReadItsControlChannelFailsTheRequestOnlyAfterTheSendLimit) {
  TestRelay relay(short_timings());
  const RoutingKey k = key_of(8);
  // A control channel whose host reads nothing, already full: a local socket pair keeps its
  // buffers fixed, so nothing frees up behind the test's back.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd host_end(fds[1]);
  std::vector<std::uint8_t> junk(4096);
  while (::send(fds[0], junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
  {
    std::lock_guard lock(relay.context().registry->mutex);
    relay.context().registry->registry.register_machine(k, Fd(fds[0]));
  }
  for (int round = 0; round < 2; ++round) {
    // The machine stays signed in and idle: the second request is handled the same way, not as busy.
    Fd viewer = connect_to(relay.port());
    const auto start = Clock::now();
    send_bytes(viewer.get(), message(2, k));
    EXPECT_EQ(read_status(viewer.get()), 1);
    EXPECT_GE(Clock::now() - start, 200ms);
    EXPECT_EQ(relay.out().next(), "  " + name_of(viewer.get()) + ": " + hex8(k) + " did not answer its control channel\n");
    EXPECT_EQ(wait_end(viewer.get()), Peer::closed);
  }
  std::lock_guard lock(relay.context().registry->mutex);
  EXPECT_EQ(relay.context().registry->registry.pending_count(), 0u);
}

// A viewer opens its session the moment it is paired. A pair it says nothing on is ended, both
// connections closed, and its place freed: a client that asks and stays silent holds nothing.
TEST(Serve, APairTheViewerSaysNothingOnIsEndedAndItsPlaceFreed) {
  TestRelay relay(short_timings(), Limits{.per_machine = 8, .per_viewer = 1});
  const RoutingKey k = key_of(12);
  Fd control = sign_in(relay, k);
  Fd viewer = connect_to(relay.port());
  send_bytes(viewer.get(), message(2, k));
  auto ticket = read_wanted(control.get(), k);
  ASSERT_TRUE(ticket);
  Fd second = connect_to(relay.port());
  send_bytes(second.get(), concat(message(3, k, *ticket), "host speaks"));
  ASSERT_EQ(read_status(second.get()), 0);
  ASSERT_EQ(read_status(viewer.get()), 0);
  const std::string pair = "  " + name_of(viewer.get()) + " <-> " + hex8(k);
  EXPECT_EQ(relay.out().next(), pair + " paired\n");
  EXPECT_EQ(relay.out().next(), pair + " ended: the viewer sent nothing within 0.3s\n");
  EXPECT_EQ(wait_end(second.get()), Peer::closed);
  EXPECT_EQ(recv_text(viewer.get(), 1), std::nullopt);  // closed, and the host's bytes never passed on

  // The same viewer, with one place, is served again.
  Fd again = connect_to(relay.port());
  send_bytes(again.get(), message(2, k));
  EXPECT_TRUE(read_wanted(control.get(), k));
}

// With one place for the machine: a viewer from 127.0.0.2 holds it, one from 127.0.0.3 (which
// holds nothing) asks. The newcomer takes the place over.
Limits one_place() { return Limits{.per_machine = 1, .per_viewer = 1}; }

// Taken over while it waits for the host, a request hears "busy"; the ticket the host was given
// passes to the newcomer, so the host dials back once and pairs the newcomer.
TEST(Serve, ARequestTakenOverWhileItWaitsHearsBusyAndTheHostsOneDialBackPairsTheNewcomer) {
  TestRelay relay(short_timings(), one_place());
  const RoutingKey k = key_of(13);
  Fd control = sign_in(relay, k);
  Fd first = connect_to(relay.port(), "127.0.0.2");
  send_bytes(first.get(), message(2, k));
  auto ticket = read_wanted(control.get(), k);
  ASSERT_TRUE(ticket);

  Fd newcomer = connect_to(relay.port(), "127.0.0.3");
  send_bytes(newcomer.get(), concat(message(2, k), "open"));
  EXPECT_EQ(read_status(first.get()), 2);
  EXPECT_EQ(relay.out().next(), "  " + name_of(first.get()) + ": wanted " + hex8(k) + "; its place went to 127.0.0.3\n");
  EXPECT_EQ(wait_end(first.get()), Peer::closed);
  EXPECT_TRUE(quiet_for(control.get(), 100ms)) << "no second Wanted message";

  Fd second = connect_to(relay.port());
  send_bytes(second.get(), message(3, k, *ticket));
  ASSERT_EQ(read_status(second.get()), 0);
  ASSERT_EQ(read_status(newcomer.get()), 0);
  EXPECT_EQ(relay.out().next(), "  " + name_of(newcomer.get()) + " <-> " + hex8(k) + " paired\n");
  EXPECT_EQ(recv_text(second.get(), 4), "open");
}

// Whether the relay's registry comes to satisfy `seen` (looked at under its lock) within `timeout`.
template <typename Seen>
bool registry_comes_to(TestRelay& relay, Seen seen, std::chrono::milliseconds timeout = 10s) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    {
      std::lock_guard lock(relay.context().registry->mutex);
      if (seen(relay.context().registry->registry)) return true;
    }
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);  // nothing to wait on inside the relay: look again shortly
  }
}

// While its host is still being told of it, a request's place can be taken over as one that
// waits can: the newcomer takes the ticket along, and the host's one dial-back pairs the
// newcomer. Should the telling fail, the newcomer hears so at once rather than after its wait.
TEST(Serve, ANewcomerTakesThePlaceOfARequestWhoseHostIsStillBeingTold) {
  for (const bool told : {true, false}) {
    SCOPED_TRACE(told ? "the host is told" : "telling the host fails");
    Timings t = short_timings();
    t.dial_back = 10s;
    TestRelay relay(t, one_place());
    const RoutingKey k = key_of(15);
    Fd control = sign_in(relay, k);
    std::shared_ptr<registry::ControlHandle> handle;
    {
      std::lock_guard lock(relay.context().registry->mutex);
      handle = relay.context().registry->registry.find(k)->control;
    }
    // Holding its control channel's write lock keeps the request at telling its host.
    std::unique_lock telling(handle->write_lock);
    Fd first = connect_to(relay.port(), "127.0.0.2");
    send_bytes(first.get(), message(2, k));
    ASSERT_TRUE(registry_comes_to(relay, [](registry::Registry& r) { return r.pending_count() == 1; }));
    Fd newcomer = connect_to(relay.port(), "127.0.0.3");
    const auto asked = Clock::now();
    send_bytes(newcomer.get(), concat(message(2, k), "open"));
    // The newcomer holds the place (a refused one would weigh its refusal, but hold nothing).
    const Limits& limits = relay.context().limits;
    ASSERT_TRUE(registry_comes_to(relay, [&](registry::Registry& r) {
      return r.weight(k, "127.0.0.3", limits) == 1 && r.weight(k, "127.0.0.2", limits) == 0;
    })) << "the newcomer was refused";
    if (!told) ::shutdown(handle->fd.get(), SHUT_WR);
    telling.unlock();

    const std::string lost = "  " + name_of(first.get()) + ": wanted " + hex8(k) + "; its place went to 127.0.0.3\n";
    EXPECT_EQ(read_status(first.get()), 2);
    if (!told) {
      EXPECT_EQ(read_status(newcomer.get()), 1);
      EXPECT_LT(Clock::now() - asked, t.dial_back / 2);
      const std::set<std::string> lines{relay.out().next().value_or(""), relay.out().next().value_or("")};
      const std::string gave_up = "  " + name_of(newcomer.get()) + ": " + hex8(k) + " never dialled back\n";
      EXPECT_EQ(lines, (std::set<std::string>{lost, gave_up}));
      continue;
    }
    auto ticket = read_wanted(control.get(), k);
    ASSERT_TRUE(ticket);
    Fd second = connect_to(relay.port());
    send_bytes(second.get(), message(3, k, *ticket));
    ASSERT_EQ(read_status(second.get()), 0);
    ASSERT_EQ(read_status(newcomer.get()), 0);
    EXPECT_EQ(recv_text(second.get(), 4), "open");
    const std::set<std::string> lines{relay.out().next().value_or(""), relay.out().next().value_or("")};
    EXPECT_EQ(lines, (std::set<std::string>{lost, "  " + name_of(newcomer.get()) + " <-> " + hex8(k) + " paired\n"}));
    EXPECT_TRUE(quiet_for(control.get(), 100ms)) << "no second Wanted message";
  }
}

// A pair taken over before its viewer said anything joins the newcomer to the same host
// connection at once: the host sees no change and is asked for nothing. A spliced pair (taken
// over only when nothing else was left to take) is cut at both ends, and the newcomer's host is
// sent a ticket of its own.
TEST(Serve, APairTakenOverPassesItsHostToTheNewcomerUnlessItCarriedASession) {
  for (const bool spoke : {false, true}) {
    SCOPED_TRACE(spoke ? "spliced" : "paired, silent");
    Timings t = short_timings();
    t.viewer_first = 5s;  // the silent pair is not ended for its silence meanwhile
    TestRelay relay(t, one_place());
    const RoutingKey k = key_of(14);
    Fd control = sign_in(relay, k);
    Fd first = connect_to(relay.port(), "127.0.0.2");
    send_bytes(first.get(), message(2, k));
    auto ticket = read_wanted(control.get(), k);
    ASSERT_TRUE(ticket);
    Fd host = connect_to(relay.port());
    send_bytes(host.get(), concat(message(3, k, *ticket), "hello from the host"));
    ASSERT_EQ(read_status(host.get()), 0);
    ASSERT_EQ(read_status(first.get()), 0);
    const std::string pair = "  " + name_of(first.get()) + " <-> " + hex8(k);
    EXPECT_EQ(relay.out().next(), pair + " paired\n");
    if (spoke) {
      send_text(first.get(), "hello");
      EXPECT_EQ(recv_text(host.get(), 5), "hello");
      EXPECT_EQ(recv_text(first.get(), 19), "hello from the host");
    }

    Fd newcomer = connect_to(relay.port(), "127.0.0.3");
    send_bytes(newcomer.get(), concat(message(2, k), "newcomer"));
    EXPECT_EQ(wait_end(first.get()), Peer::closed);
    if (!spoke) {
      // The two threads say so side by side.
      const std::set<std::string> lines{relay.out().next().value_or(""), relay.out().next().value_or("")};
      EXPECT_EQ(lines, (std::set<std::string>{pair + " ended: its place went to 127.0.0.3\n",
                                              "  " + name_of(newcomer.get()) + " <-> " + hex8(k) + " paired\n"}));
      EXPECT_EQ(read_status(newcomer.get()), 0);
      EXPECT_EQ(recv_text(newcomer.get(), 19), "hello from the host");
      EXPECT_EQ(recv_text(host.get(), 8), "newcomer");
      EXPECT_TRUE(quiet_for(control.get(), 100ms)) << "the host was asked for nothing";
      continue;
    }
    EXPECT_EQ(relay.out().next(), pair + " ended after 0s, 0 KB carried; its place went to 127.0.0.3\n");
    EXPECT_EQ(wait_end(host.get()), Peer::closed);
    auto own = read_wanted(control.get(), k);
    ASSERT_TRUE(own);
    EXPECT_NE(*own, *ticket);
    Fd second = connect_to(relay.port());
    send_bytes(second.get(), message(3, k, *own));
    ASSERT_EQ(read_status(second.get()), 0);
    EXPECT_EQ(read_status(newcomer.get()), 0);
    EXPECT_EQ(recv_text(second.get(), 8), "newcomer");
  }
}

int no_entropy(void*, std::size_t) {
  errno = EIO;
  return -1;
}

TEST(Serve, NoRandomnessCostsOnlyThatRequest) {
  TestRelay relay(short_timings());
  const RoutingKey k = key_of(9);
  Fd control = sign_in(relay, k);
  auto previous = tavrik_crypto::set_entropy_source(no_entropy);
  Fd viewer = connect_to(relay.port());
  send_bytes(viewer.get(), message(2, k));
  EXPECT_EQ(read_status(viewer.get()), 3);
  tavrik_crypto::set_entropy_source(previous);
  auto line = relay.err().next();
  ASSERT_TRUE(line);
  EXPECT_TRUE(line->starts_with(
      "tavrik-relay: no randomness for a ticket: the operating system would not provide random bytes: "))
      << *line;
  EXPECT_EQ(wait_end(viewer.get()), Peer::closed);

  // Not left busy.
  Fd next = connect_to(relay.port());
  send_bytes(next.get(), message(2, k));
  EXPECT_TRUE(read_wanted(control.get(), k));
}

TEST(Serve, NoThreadForThePairClosesBothAndTheRelayGoesOn) {
  TestRelay relay(short_timings());
  const RoutingKey k = key_of(10);
  Fd control = sign_in(relay, k);
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "no thread" : "thread");
    Fd viewer = connect_to(relay.port());
    send_bytes(viewer.get(), concat(message(2, k), "open"));
    auto ticket = read_wanted(control.get(), k);
    ASSERT_TRUE(ticket);
    if (fail) tavrik_base::testing::fail_next_spawns(1);
    Fd second = connect_to(relay.port());
    send_bytes(second.get(), message(3, k, *ticket));
    ASSERT_EQ(read_status(second.get()), 0);
    ASSERT_EQ(read_status(viewer.get()), 0);
    const std::string pair = "  " + name_of(viewer.get()) + " <-> " + hex8(k);
    EXPECT_EQ(relay.out().next(), pair + " paired\n");
    if (fail) {
      EXPECT_EQ(wait_end(viewer.get()), Peer::closed);
      EXPECT_EQ(wait_end(second.get()), Peer::closed);
      EXPECT_EQ(relay.out().next(), pair + " ended after 0s, 0 KB carried\n");
      auto line = relay.err().next();
      ASSERT_TRUE(line);
      EXPECT_TRUE(line->starts_with("tavrik-relay: a relayed pair was closed: no thread to carry it: ")) << *line;
    } else {
      send_text(viewer.get(), "works");
      EXPECT_EQ(recv_text(second.get(), 9), "openworks");
    }
  }
}

TEST(Relay, AcceptLoopClosesAConnectionItHasNoThreadForAndGoesOn) {
  auto err = std::make_shared<Lines>();
  Fd listener = listen_loopback();
  const std::uint16_t port = port_of(listener.get());
  Context context{std::make_shared<registry::Shared>(),
                  std::make_shared<Log>(false, [](std::string_view) {}, [err](std::string_view l) { err->add(l); }),
                  short_timings()};
  Relay relay(std::move(listener), context);

  Fd refused = connect_to(port);
  tavrik_base::testing::fail_next_spawns(1);
  relay.accept_once();
  EXPECT_EQ(wait_end(refused.get(), 1000ms), Peer::closed);
  auto line = err->next();
  ASSERT_TRUE(line);
  EXPECT_EQ(line->rfind("tavrik-relay: " + name_of(refused.get()) + ": closed, no thread to serve it: ", 0), 0u)
      << *line;

  Fd served = connect_to(port);
  relay.accept_once();
  send_bytes(served.get(), message(2, key_of(1)));
  EXPECT_EQ(read_status(served.get()), 1);
}

}  // namespace
}  // namespace tavrik_relay
