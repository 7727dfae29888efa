/*
 * Tests for the relay's byte pumps, run over Unix socket pairs so each relayed connection has a
 * reachable far end. pump carries one direction and returns its byte count. splice carries both
 * directions and returns their sum. Each test runs the relay call on its own task and drives the
 * machine ends from the test thread or helper threads. The tests cover full transfer, a vanished
 * destination, concurrent bulk traffic, half-close, both ends leaving together, and a failed
 * thread spawn that must close both connections and log exactly one error.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "support.hpp"
#include "tavrik-relay/service.hpp"
#include "tavrik-base/thread.hpp"
#include "tavrik-relay/threads.hpp"

namespace tavrik_relay {
namespace {

using namespace relay_test;

// A connection as the relay holds it (`relay`) and the machine at its far end (`machine`).
struct Link {
  Fd machine;
  Fd relay;
};
// The first socket goes to the machine and the second to the relay; the pair is symmetric, so the
// choice only fixes which end each test writes to.
Link make_link() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// Byte i is (i*131 + seed + i/512) mod 256, so with seed 1 byte 0 is 1 and byte 512 is 2: blocks
// 512 bytes apart differ, and a reordered block shows up.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 131 + seed + (i >> 9));
  return b;
}

// Everything until end of stream.
Bytes drain(int fd) {
  Bytes out;
  std::uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Read errors end the loop the same way as end of stream, returning what arrived so far.
    if (n <= 0) return out;
    out.insert(out.end(), buf, buf + n);
  }
}

TEST(Pump, CarriesEveryByteThenPassesTheEndOn) {
  Link from = make_link(), to = make_link();
  // pump blocks until its source ends, so it runs on its own task while this thread reads the
  // destination.
  auto count = std::async(std::launch::async, [&] { return pump(std::move(from.relay), std::move(to.relay)); });
  const Bytes data = pattern(300'000, 1);
  // The write runs on a thread because 300 000 bytes can exceed the socket buffers, and send_bytes
  // would block until drain reads.
  std::thread writer([&] {
    send_bytes(from.machine.get(), data);
    ::shutdown(from.machine.get(), SHUT_WR);
  });
  EXPECT_EQ(drain(to.machine.get()), data);
  writer.join();
  EXPECT_EQ(count.get(), data.size());
}

TEST(Pump, StopsWhenTheDestinationIsGone) {
  Link from = make_link(), to = make_link();
  // Closing the destination's far end makes the relay's writes to it fail.
  to.machine.reset();
  auto count = std::async(std::launch::async, [&] { return pump(std::move(from.relay), std::move(to.relay)); });
  send_text(from.machine.get(), "nobody is listening");
  // The bounded wait turns a hung pump into a failure rather than a stuck test.
  ASSERT_EQ(count.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(count.get(), 0u);
  // The source was shut for reading and closed: its machine sees the connection end.
  EXPECT_EQ(wait_end(from.machine.get(), 1000ms), Peer::closed);
}

TEST(Splice, BulkBothWaysAtOnceArrivesIntactAndIsCounted) {
  Link viewer = make_link(), host = make_link();
  auto total = std::async(std::launch::async, [&] { return splice(std::move(viewer.relay), std::move(host.relay)); });
  const Bytes up = pattern(4'000'000, 2), down = pattern(3'000'000, 3);
  // Both machines write and read at the same time: a relay that copied one way at a time would stall.
  std::thread v_writer([&] {
    send_bytes(viewer.machine.get(), up);
    ::shutdown(viewer.machine.get(), SHUT_WR);
  });
  std::thread h_writer([&] {
    send_bytes(host.machine.get(), down);
    ::shutdown(host.machine.get(), SHUT_WR);
  });
  // The host side is drained on a separate task because both directions must be read at once to
  // keep the buffers moving.
  auto at_host = std::async(std::launch::async, [&] { return drain(host.machine.get()); });
  EXPECT_EQ(drain(viewer.machine.get()), down);
  EXPECT_EQ(at_host.get(), up);
  v_writer.join();
  h_writer.join();
  EXPECT_EQ(total.get(), up.size() + down.size());
}

TEST(Splice, AHalfCloseLetsTheOtherSideGoOnSending) {
  Link viewer = make_link(), host = make_link();
  auto total = std::async(std::launch::async, [&] { return splice(std::move(viewer.relay), std::move(host.relay)); });

  send_text(viewer.machine.get(), "last words");
  ::shutdown(viewer.machine.get(), SHUT_WR);
  EXPECT_EQ(recv_text(host.machine.get(), 10), "last words");
  // The viewer's shutdown reaches the host as end of stream.
  EXPECT_EQ(wait_end(host.machine.get(), 2000ms), Peer::closed);

  // The other direction still works, and the splice is not over yet.
  send_text(host.machine.get(), "still here");
  EXPECT_EQ(recv_text(viewer.machine.get(), 10), "still here");
  // After 50ms the splice is still running, because one direction remains open.
  EXPECT_EQ(total.wait_for(50ms), std::future_status::timeout);

  host.machine.reset();
  EXPECT_EQ(wait_end(viewer.machine.get(), 2000ms), Peer::closed);
  ASSERT_EQ(total.wait_for(5s), std::future_status::ready);
  // 20 is the ten bytes of "last words" plus the ten of "still here".
  EXPECT_EQ(total.get(), 20u);
}

TEST(Splice, EndsWhenBothMachinesLeaveAtOnce) {
  Link viewer = make_link(), host = make_link();
  auto total = std::async(std::launch::async, [&] { return splice(std::move(viewer.relay), std::move(host.relay)); });
  viewer.machine.reset();
  host.machine.reset();
  ASSERT_EQ(total.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(total.get(), 0u);
}

TEST(Splice, WithoutAThreadForTheSecondDirectionBothConnectionsCloseAndTheRelayReportsIt) {
  std::vector<std::string> errors;
  // Error lines are collected; the other sink discards its output.
  Log log(false, [](std::string_view) {}, [&](std::string_view line) { errors.emplace_back(line); });
  Link viewer = make_link(), host = make_link();
  // The next spawn fails, so splice returns at once on this thread without needing a task.
  tavrik_base::testing::fail_next_spawns(1);
  EXPECT_EQ(splice(std::move(viewer.relay), std::move(host.relay), &log), 0u);
  EXPECT_EQ(wait_end(viewer.machine.get(), 1000ms), Peer::closed);
  EXPECT_EQ(wait_end(host.machine.get(), 1000ms), Peer::closed);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("tavrik-relay: a relayed pair was closed: no thread to carry it: "));
}

}  // namespace
}  // namespace tavrik_relay
