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
// Begin and End count a request from the viewer address "10.0.0.{slot}" against limits of three
// per machine and two per viewer; UnderWay checks the count.
enum class Op { Register, Forget, Begin, End, UnderWay, Park, Claim, Machines, Pending };
struct Step {
  Op op;
  int key = 0;
  int slot = 0;  // Register stores, Forget uses; Park/Claim: ticket seed; Begin/End: viewer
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

std::string viewer(int slot) { return "10.0.0." + std::to_string(slot) + ":0"; }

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
      case Op::Begin:
        EXPECT_EQ(r.begin_request(key, viewer(s.slot), 3, 2), s.expect != 0);
        break;
      case Op::End:
        r.end_request(key, viewer(s.slot));
        break;
      case Op::UnderWay:
        EXPECT_EQ(r.requests_under_way(key), static_cast<std::size_t>(s.expect));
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
      {"one viewer takes two places at most, and the machine three in all",
       {{Op::Begin, 1, 1, 1}, {Op::Begin, 1, 1, 1}, {Op::Begin, 1, 1, 0}, {Op::UnderWay, 1, 0, 2},
        {Op::Begin, 1, 2, 1}, {Op::Begin, 1, 3, 0}, {Op::UnderWay, 1, 0, 3},
        {Op::End, 1, 1}, {Op::Begin, 1, 3, 1}, {Op::Begin, 1, 1, 0}, {Op::UnderWay, 1, 0, 3}}},
      {"a refused request is not counted, and an ended one frees its place",
       {{Op::Begin, 1, 1, 1}, {Op::Begin, 1, 1, 1}, {Op::Begin, 1, 1, 0}, {Op::End, 1, 1}, {Op::End, 1, 1},
        {Op::UnderWay, 1, 0, 0}, {Op::Begin, 1, 1, 1}, {Op::Begin, 1, 1, 1}, {Op::UnderWay, 1, 0, 2}}},
      {"requests count by key, whatever registration they reached, and keys apart",
       {{Op::Register, 1, 1, 0}, {Op::Begin, 1, 1, 1}, {Op::Register, 1, 2, 1}, {Op::UnderWay, 1, 0, 1},
        {Op::Begin, 2, 1, 1}, {Op::Begin, 2, 1, 1}, {Op::UnderWay, 2, 0, 2}, {Op::Forget, 1, 2, 1},
        {Op::End, 1, 1}, {Op::UnderWay, 1, 0, 0}, {Op::End, 1, 1}, {Op::UnderWay, 1, 0, 0}}},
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
