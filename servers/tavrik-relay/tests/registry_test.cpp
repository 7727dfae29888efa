#include "tavrik-relay/registry.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>

#include "support.hpp"

namespace tavrik_relay::registry {
namespace {

using namespace std::chrono_literals;
using relay_test::key_of;

Ticket ticket_of(std::uint8_t seed) {
  Ticket t{};
  t.fill(seed);
  return t;
}

// A script of registry calls, each with the answer it must give. Handles are remembered by slot
// so that a later step can forget with an older registration's handle.
enum class Op { Register, Forget, Park, Claim, Machines, Pending };
struct Step {
  Op op;
  int key = 0;
  int slot = 0;  // Register stores, Forget uses; Park/Claim: ticket seed
  long expect = 0;
};
struct Script {
  const char* name;
  std::vector<Step> steps;
};

Fd some_socket() {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  ::close(fds[1]);
  return Fd(fds[0]);
}

void run(const Script& script) {
  SCOPED_TRACE(script.name);
  Registry r;
  std::map<int, std::shared_ptr<ControlHandle>> handles;
  std::vector<HandOverReceiver> receivers;
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    const Step& s = script.steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    const RoutingKey key = key_of(static_cast<std::uint8_t>(s.key));
    switch (s.op) {
      case Op::Register: {
        const auto before = r.find(key) ? r.find(key)->control : nullptr;
        // The replaced entry's handle comes back, to be let go of.
        EXPECT_EQ(r.register_machine(key, some_socket()), before);
        EXPECT_EQ(before != nullptr, s.expect != 0);
        handles[s.slot] = r.find(key)->control;
        break;
      }
      case Op::Forget:
        EXPECT_EQ(r.forget(key, handles.at(s.slot)), s.expect != 0);
        break;
      case Op::Park: {
        auto [sender, receiver] = tavrik_base::unbounded_channel<Fd>();
        r.park(ticket_of(static_cast<std::uint8_t>(s.slot)), key, std::move(sender));
        receivers.push_back(std::move(receiver));
        break;
      }
      case Op::Claim:
        EXPECT_EQ(r.claim(ticket_of(static_cast<std::uint8_t>(s.slot)), key).has_value(), s.expect != 0);
        break;
      case Op::Machines:
        EXPECT_EQ(r.machine_count(), static_cast<std::size_t>(s.expect));
        break;
      case Op::Pending:
        EXPECT_EQ(r.pending_count(), static_cast<std::size_t>(s.expect));
        break;
    }
  }
}

TEST(Registry, EdgeCases) {
  const std::vector<Script> scripts = {
      {"a second registration replaces; the first handle can no longer forget",
       {{Op::Register, 1, 1, 0}, {Op::Register, 1, 2, 1}, {Op::Forget, 1, 1, 0}, {Op::Machines, 0, 0, 1},
        {Op::Forget, 1, 2, 1}, {Op::Machines, 0, 0, 0}}},
      {"forgetting with the right handle, then again",
       {{Op::Register, 1, 1, 0}, {Op::Forget, 1, 1, 1}, {Op::Forget, 1, 1, 0}}},
      {"forgetting another key changes nothing",
       {{Op::Register, 1, 1, 0}, {Op::Register, 2, 2, 0}, {Op::Forget, 2, 1, 0}, {Op::Machines, 0, 0, 2}}},
      {"a wrong-key claim leaves the pairing parked; the right key takes it once",
       {{Op::Park, 1, 7}, {Op::Claim, 2, 7, 0}, {Op::Pending, 0, 0, 1}, {Op::Claim, 1, 7, 1}, {Op::Pending, 0, 0, 0},
        {Op::Claim, 1, 7, 0}}},
      {"claiming when nothing is parked, or another ticket",
       {{Op::Claim, 1, 7, 0}, {Op::Park, 1, 7}, {Op::Claim, 1, 8, 0}, {Op::Pending, 0, 0, 1}}},
      {"parking the same ticket twice keeps one entry, the later key",
       {{Op::Park, 1, 7}, {Op::Park, 2, 7}, {Op::Pending, 0, 0, 1}, {Op::Claim, 1, 7, 0}, {Op::Claim, 2, 7, 1}}},
  };
  for (const Script& s : scripts) run(s);
}

// A machine's places as a test drives them: requests from the addresses "10.0.0.{n}", all for
// one key, each held at the stage the test gives it.
class Places {
 public:
  explicit Places(Limits limits) : limits_(limits) {}

  static std::string address(int n) { return "10.0.0." + std::to_string(n); }

  // A request from address `n`: its place, or nothing when it was refused.
  // `from_host`, `from_viewer`: what it has carried each way.
  std::shared_ptr<Place> take(int n, Stage stage = Stage::waiting, Clock::time_point now = Clock::now(),
                              std::uint64_t from_host = 0, std::uint64_t from_viewer = 0) {
    auto place = std::make_shared<Place>(address(n), Fd(), now);
    HandOverSender sender;
    auto taken = registry_.take_place(key_, place, sender, limits_, now);
    if (!taken) return nullptr;
    place->stage = stage;
    place->carried.from_host = from_host;
    place->carried.from_viewer = from_viewer;
    held_.push_back(place);
    return place;
  }
  void end(const std::shared_ptr<Place>& place, bool fruitless, Clock::time_point now = Clock::now()) {
    registry_.end_place(key_, *place, fruitless, limits_, now);
  }
  // Requests from `n` that ended without their viewer saying anything.
  void fruitless_requests(int n, int count, Clock::time_point now = Clock::now()) {
    for (int i = 0; i < count; ++i) end(take_anyway(n, now), true, now);
  }
  double weight(int n, Clock::time_point now = Clock::now()) const {
    return registry_.weight(key_, address(n), limits_, now);
  }
  std::size_t under_way() const { return registry_.requests_under_way(key_); }
  Registry& registry() { return registry_; }
  const RoutingKey& key() const { return key_; }

 private:
  // A place held for a moment in a registry of its own making room: for history only.
  std::shared_ptr<Place> take_anyway(int n, Clock::time_point now) {
    auto place = std::make_shared<Place>(address(n), Fd(), now);
    HandOverSender sender;
    Limits roomy = limits_;
    roomy.per_machine = roomy.per_viewer = 1000;
    EXPECT_TRUE(registry_.take_place(key_, place, sender, roomy, now));
    return place;
  }

  Limits limits_;
  Registry registry_;
  RoutingKey key_ = key_of(1);
  std::vector<std::shared_ptr<Place>> held_;
};

// When a machine's places are taken, a request from an address that weighs less takes a place
// of the address that weighs the most; its weight is what it holds and what it asked for lately
// and then said nothing on.
TEST(Places, WhoseTurnItIsWhenAllAreTaken) {
  struct Held {
    int viewer;
    Stage stage;
    std::uint64_t from_host = 0, from_viewer = 0;
  };
  struct Row {
    const char* name;
    std::size_t per_machine;
    std::vector<Held> held;       // taken in this order, oldest first
    std::map<int, int> fruitless;  // earlier requests of an address that came to nothing
    int newcomer;
    int replaced;                 // index into `held`; -1: refused
  };
  using enum Stage;
  const Row rows[] = {
      {"the address holding the most gives up its oldest place", 3, {{1, waiting}, {2, waiting}, {2, waiting}}, {},
       3, 1},
      {"a place whose viewer sent nothing goes before a spliced pair", 3,
       {{2, spoken}, {2, waiting}, {1, waiting}}, {}, 3, 1},
      {"a paired viewer that has sent nothing yet is such a place", 3, {{2, spoken}, {2, paired}, {1, spoken}}, {},
       3, 1},
      {"a spliced pair goes when its address holds nothing else, the youngest first", 3,
       {{2, spoken}, {2, spoken}, {1, waiting}}, {}, 3, 1},
      {"with one place each, a newcomer holding none takes the oldest", 2, {{1, waiting}, {2, waiting}}, {}, 3, 0},
      {"holding as much as the heaviest other address is not less", 2, {{1, waiting}, {2, waiting}}, {}, 1, -1},
      {"an address whose requests came to nothing weighs them too", 2, {{1, waiting}, {2, waiting}}, {{3, 1}}, 3, -1},
      {"...and is the first to give a place up", 2, {{1, waiting}, {2, waiting}}, {{2, 1}}, 3, 1},
      {"a lone session holds when the other address is heavier", 2, {{1, spoken}, {2, waiting}}, {{2, 3}}, 3, 1},
      {"every place a session and every address alike: the youngest session goes", 2, {{1, spoken}, {2, spoken}}, {},
       3, 1},
      {"a place whose host is still being told of it is taken like one that waits", 2, {{1, asking}, {1, asking}},
       {}, 3, 0},
      {"a session its host answered at length keeps its place however much its address asked for since", 2,
       {{1, spoken, 64 * 1024, 16 * 1024}, {2, spoken}}, {{1, 5}}, 3, 1},
      {"...also when nothing else is left to take", 1, {{1, spoken, 64 * 1024, 16 * 1024}}, {{1, 5}}, 3, -1},
      {"a session whose host has sent it less goes as before", 1, {{1, spoken, 64 * 1024 - 1}}, {{1, 1}}, 3, 0},
      {"so does one whose host sent little more than it was sent, as answers to pings are", 1,
       {{1, spoken, 64 * 1024, 16 * 1024 + 1}}, {{1, 1}}, 3, 0},
      {"what the host sent does not settle a pair its viewer has not spoken on", 1, {{1, paired, 64 * 1024}}, {{1, 1}},
       3, 0},
      {"one address holds two places at most, room or not", 4, {{1, waiting}, {1, waiting}}, {}, 1, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Places places(Limits{.per_machine = row.per_machine, .per_viewer = 2});
    const auto now = Clock::now();
    for (auto [viewer, count] : row.fruitless) places.fruitless_requests(viewer, count, now);
    std::vector<std::shared_ptr<Place>> held;
    for (const Held& h : row.held) {
      held.push_back(places.take(h.viewer, h.stage, now, h.from_host, h.from_viewer));
      ASSERT_TRUE(held.back());
    }
    const double before = places.weight(row.newcomer, now);
    auto newcomer = places.take(row.newcomer, Stage::waiting, now);
    EXPECT_EQ(newcomer != nullptr, row.replaced >= 0);
    for (std::size_t i = 0; i < held.size(); ++i) {
      const bool replaced = static_cast<int>(i) == row.replaced;
      SCOPED_TRACE(i);
      EXPECT_EQ(held[i]->replaced_by, replaced ? Places::address(row.newcomer) : "");
    }
    if (!newcomer) {
      EXPECT_EQ(places.weight(row.newcomer, now), before + 1) << "a refused request came to nothing";
    }
    EXPECT_EQ(places.under_way(), held.size() + (newcomer && row.replaced < 0 ? 1 : 0));
  }
}

// A request taken over is counted off at once, and its own end later changes nothing. Its
// address pays for it only when its viewer had had its turn: not while it still waited for the
// host.
TEST(Places, ARequestTakenOverIsCountedOffOnceAndPaidForOnlyOnceItWasPaired) {
  Places places(Limits{.per_machine = 2, .per_viewer = 2});
  const auto now = Clock::now();
  auto waiting = places.take(1, Stage::waiting, now), paired = places.take(1, Stage::paired, now);
  auto second = places.take(2, Stage::waiting, now);
  ASSERT_TRUE(second);
  EXPECT_EQ(waiting->replaced_by, Places::address(2));
  EXPECT_EQ(places.under_way(), 2u);
  places.end(waiting, true, now);  // its own thread ends it later: nothing more is counted
  EXPECT_EQ(places.under_way(), 2u);
  EXPECT_DOUBLE_EQ(places.weight(1, now), 1.0) << "the place it holds, nothing for the one taken while waiting";

  ASSERT_TRUE(places.take(3, Stage::waiting, now));
  EXPECT_EQ(paired->replaced_by, Places::address(3)) << "the older of two alike";
  EXPECT_DOUBLE_EQ(places.weight(1, now), 1.0) << "no place, and one pair taken over";
  places.end(paired, false, now);
  places.end(second, false, now);
  EXPECT_EQ(places.under_way(), 1u);
}

TEST(Places, FruitlessRequestsFadeByHalfEachHalfLifeAndFadedAddressesAreForgotten) {
  const Limits limits{.per_machine = 8, .per_viewer = 2, .fruitless_half_life = 10s};
  Places places(limits);
  const auto t0 = Clock::now();
  places.fruitless_requests(1, 2, t0);
  EXPECT_DOUBLE_EQ(places.weight(1, t0), 2.0);
  EXPECT_NEAR(places.weight(1, t0 + 10s), 1.0, 1e-9);
  EXPECT_NEAR(places.weight(1, t0 + 20s), 0.5, 1e-9);
  // A session that carried something costs its address nothing once it ended.
  auto spoke = places.take(2, Stage::spoken, t0);
  places.end(spoke, false, t0);
  EXPECT_EQ(places.weight(2, t0), 0.0);

  places.registry().forget_faded(t0 + 50s, limits);
  EXPECT_NEAR(places.weight(1, t0 + 50s), 2.0 / 32, 1e-9) << "not faded far enough yet to be forgotten";
  places.registry().forget_faded(t0 + 80s, limits);
  EXPECT_EQ(places.weight(1, t0 + 80s), 0.0);
}

TEST(Places, BeyondTheAddressesRememberedTheLightestThatHoldsNothingIsDropped) {
  Places places(Limits{.per_machine = 8, .per_viewer = 2, .remembered = 3});
  const auto now = Clock::now();
  auto holding = places.take(1, Stage::spoken, now);
  places.fruitless_requests(2, 1, now);
  places.fruitless_requests(3, 3, now);
  places.fruitless_requests(4, 2, now);  // one address too many: the lightest without a place goes
  EXPECT_EQ(places.weight(1, now), 1.0);
  EXPECT_EQ(places.weight(2, now), 0.0);
  EXPECT_EQ(places.weight(3, now), 3.0);
  EXPECT_EQ(places.weight(4, now), 2.0);
}

// A request taken over while it waited for the host, or while the host was being told of it,
// passes its ticket on: the host dials back once and the connection reaches the newcomer. The
// request that lost the place is woken at once.
TEST(Places, AWaitingRequestTakenOverPassesItsTicketAndIsWoken) {
  for (const Stage stage : {Stage::asking, Stage::waiting}) {
    SCOPED_TRACE(stage == Stage::asking ? "host being told" : "waiting for the host");
    Registry r;
    const Limits limits{.per_machine = 1, .per_viewer = 1};
    const RoutingKey key = key_of(1);
    auto [old_sender, old_receiver] = tavrik_base::unbounded_channel<Fd>();
    auto old_place = std::make_shared<Place>("10.0.0.1", Fd());
    ASSERT_TRUE(r.take_place(key, old_place, old_sender, limits));
    r.park(ticket_of(5), key, std::move(old_sender));
    old_place->ticket = ticket_of(5);
    old_place->stage = stage;

    auto [new_sender, new_receiver] = tavrik_base::unbounded_channel<Fd>();
    auto new_place = std::make_shared<Place>("10.0.0.2", Fd());
    auto taken = r.take_place(key, new_place, new_sender, limits);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->ticket, ticket_of(5));
    EXPECT_EQ(taken->replaced, "10.0.0.1");
    EXPECT_EQ(new_place->stage, Stage::waiting);
    EXPECT_FALSE(old_place->ticket);
    EXPECT_EQ(old_receiver.recv_for(5s).error(), tavrik_base::RecvError::disconnected);
    EXPECT_EQ(r.pending_count(), 1u);

    auto claimed = r.claim(ticket_of(5), key);
    ASSERT_TRUE(claimed);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Fd far(fds[1]);
    EXPECT_TRUE(claimed->send(Fd(fds[0])));
    EXPECT_TRUE(new_receiver.recv_for(5s));
  }
}

// A pair taken over before it carried anything gives the newcomer its host's connection, on
// which neither end has heard from the other: the host sees no change. One that carries, or
// whose host has gone, is cut at both ends, whatever its thread is doing with them; the
// newcomer then asks the host afresh.
TEST(Places, APairTakenOverPassesOnItsUntouchedHostConnectionOrIsCut) {
  struct Row {
    const char* what;
    Stage stage;
    bool host_gone;
    bool passed;
  };
  const Row rows[] = {
      {"paired, nothing carried yet", Stage::paired, false, true},
      {"paired, but the host has closed its end", Stage::paired, true, false},
      {"spliced", Stage::spoken, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Registry r;
    const Limits limits{.per_machine = 1, .per_viewer = 1};
    int viewer[2], host[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, viewer), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, host), 0);
    Fd viewer_far(viewer[1]), host_far(host[1]);
    ASSERT_TRUE(relay_test::send_text(host_far.get(), "host's first bytes"));
    if (row.host_gone) ::shutdown(host_far.get(), SHUT_WR);
    HandOverSender none;
    auto pair = std::make_shared<Place>("10.0.0.1", Fd(viewer[0]));
    ASSERT_TRUE(r.take_place(key_of(1), pair, none, limits));
    pair->host = Fd(host[0]);
    pair->stage = row.stage;

    auto newcomer = std::make_shared<Place>("10.0.0.2", Fd());
    auto taken = r.take_place(key_of(1), newcomer, none, limits);
    ASSERT_TRUE(taken);
    EXPECT_FALSE(taken->ticket);
    EXPECT_EQ(taken->paired, row.passed);
    EXPECT_EQ(newcomer->stage, row.passed ? Stage::paired : Stage::asking);
    EXPECT_EQ(relay_test::wait_end(viewer_far.get(), 1000ms), relay_test::Peer::closed);
    if (row.passed) {
      ASSERT_TRUE(newcomer->host);
      EXPECT_FALSE(pair->host);
      EXPECT_EQ(relay_test::recv_text(newcomer->host.get(), 18), "host's first bytes");
      EXPECT_TRUE(relay_test::quiet_for(host_far.get(), 50ms)) << "the host's end saw nothing";
    } else {
      EXPECT_FALSE(newcomer->host);
      EXPECT_EQ(relay_test::wait_end(host_far.get(), 1000ms), relay_test::Peer::closed);
      EXPECT_TRUE(pair->connection) << "the descriptors stay open for their thread to close";
    }
  }
}

TEST(Registry, SweepDropsPairingsOfSixtySecondsOrMoreAndWakesTheirWaiters) {
  Registry r;
  const auto now = Clock::now();
  auto [young_sender, young_receiver] = tavrik_base::unbounded_channel<Fd>();
  auto [old_sender, old_receiver] = tavrik_base::unbounded_channel<Fd>();
  r.park(ticket_of(1), key_of(1), std::move(young_sender), now - 59s);
  r.park(ticket_of(2), key_of(2), std::move(old_sender), now - 60s);

  EXPECT_EQ(r.sweep(now, 60s), 1u);
  EXPECT_EQ(r.pending_count(), 1u);
  // The waiter of the dropped pairing wakes at once; the other still waits.
  EXPECT_EQ(old_receiver.recv_for(5s).error(), tavrik_base::RecvError::disconnected);
  EXPECT_EQ(young_receiver.try_recv().error(), tavrik_base::RecvError::timeout);
  EXPECT_TRUE(r.claim(ticket_of(1), key_of(1)).has_value());
}

TEST(Registry, HandOverToARequestThatStoppedWaitingClosesTheConnection) {
  auto [sender, receiver] = tavrik_base::unbounded_channel<Fd>();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd far(fds[1]);
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(Fd(fds[0])));
  EXPECT_EQ(relay_test::wait_end(far.get(), 1000ms), relay_test::Peer::closed);
}

TEST(Registry, ShortKeyIsTheFirstFourBytesInLowerCaseHex) {
  RoutingKey key{};
  key.fill(0xff);
  key[0] = 0x0a;
  key[1] = 0xff;
  key[2] = 0x00;
  key[3] = 0x7b;
  EXPECT_EQ(short_key(key), "0aff007b");
  key.fill(0xAB);
  EXPECT_EQ(short_key(key), "abababab");
}

}  // namespace
}  // namespace tavrik_relay::registry
