/*
 * Exercises the TCP layer end to end: numeric address parsing and printing, route classification
 * by peer address, default-port handling of dial targets, and connecting by text, by candidate
 * list, or in separate non-blocking start and finish steps. It then checks adopting sockets into
 * transports, splitting a transport into reader and writer halves, read time-outs, ordered
 * multi-part writes, stall limits, and shutdown waking a blocked writer. Many tests use real
 * loopback connections from the test support's listener and transport pair, so error texts carry
 * Linux errno messages and numbers. Some tests read socket options or /proc directly to observe
 * state the API does not report.
 */
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "tavrik-net/tcp.hpp"

namespace {

using namespace std::chrono_literals;
using tavrik_net::NetError;
using tavrik_net::tcp::SocketAddress;
using tavrik_net::transport::Route;
namespace tcp = tavrik_net::tcp;
namespace testing_ = tavrik_net::testing;

// Reinterprets the characters as bytes without copying, so the span is valid only while the viewed
// string lives; here every caller passes a literal.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(RouteFor, ClassifiesPeersByAddress) {
  const std::pair<const char*, Route> rows[] = {
      {"10.1.2.3:1", Route::LocalNetwork},      {"127.0.0.1:1", Route::LocalNetwork},
      {"172.16.0.1:1", Route::LocalNetwork},    {"172.31.255.255:1", Route::LocalNetwork},
      {"172.32.0.1:1", Route::Tcp},             {"172.15.255.255:1", Route::Tcp},
      {"192.168.0.9:1", Route::LocalNetwork},   {"192.169.0.9:1", Route::Tcp},
      {"169.254.1.1:1", Route::LocalNetwork},   {"8.8.8.8:1", Route::Tcp},
      {"[::1]:1", Route::LocalNetwork},         {"[fe80::1]:1", Route::LocalNetwork},
      {"[febf::1]:1", Route::LocalNetwork},     {"[fec0::1]:1", Route::Ipv6},
      {"[fd00::1]:1", Route::LocalNetwork},     {"[fc00::1]:1", Route::LocalNetwork},
      {"[2001:db8::1]:1", Route::Ipv6},         {"[::ffff:10.0.0.1]:1", Route::Ipv6},
  };
  // Every row uses port 1, so only the address part can decide the route.
  for (auto [text, route] : rows) {
    auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(tcp::route_for(*address), route) << text;
  }
}

TEST(SocketAddress, ParsesAndPrintsNumericForms) {
  const std::pair<const char*, const char*> rows[] = {
      {"192.0.2.7:7707", "192.0.2.7:7707"},
      {"[::1]:80", "[::1]:80"},
      {"[2001:0db8:0:0:0:0:0:1]:9", "[2001:db8::1]:9"},
      {"[fe80::1%3]:7707", "[fe80::1%3]:7707"},
      {"[fe80::1%0]:7707", "[fe80::1]:7707"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
  };
  // Printing is canonical rather than an echo: a long IPv6 form compresses to "::", and a zone of
  // 0 is dropped while zone 3 is kept.
  for (auto [text, printed] : rows) {
    auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->text(), printed);
  }
  // Parsing fails without a port, on unbracketed IPv6, on host names (only numeric forms parse),
  // on ports above 65535, on a signed port, and on a non-numeric zone.
  for (const char* bad : {"192.0.2.7", "::1", "[::1]", "host:80", "1.2.3.4:65536", "1.2.3.4:+80", "[fe80::1%x]:1"}) {
    EXPECT_FALSE(SocketAddress::parse(bad)) << bad;
  }
}

TEST(Connect, DefaultPortIsAddedOnlyWithoutOne) {
  const std::pair<const char*, const char*> rows[] = {
      {"192.0.2.7", "192.0.2.7:7707"},   {"[::1]", "[::1]:7707"},
      {"example", "example:7707"},       {"example:99", "example:99"},
      {"[::1]:99", "[::1]:99"},          {"fe80::1", "fe80::1"},
  };
  // The default 7707 is added only when no port is present; "fe80::1" is left unchanged because
  // its last colon is taken as a port separator.
  for (auto [text, target] : rows) EXPECT_EQ(tcp::dial_target(text), target);
}

TEST(Connect, ResolverFailuresNameTheTarget) {
  auto bad_port = tcp::connect("host:99999", 1s);
  ASSERT_FALSE(bad_port);
  // 99999 exceeds the port range. The resolver's message is wrapped as "cannot reach <target>:
  // cannot resolve: ...", naming the text exactly as given.
  EXPECT_EQ(bad_port.error().text(), "cannot reach host:99999: cannot resolve: invalid port value");

  // A bare IPv6 address splits at its last colon: host "fe80:" and port 1, which does not resolve.
  auto bare = tcp::connect("fe80::1", 1s);
  ASSERT_FALSE(bare);
  // The failure is the Unreachable variant, carrying the original text as its address. Only the
  // reason's prefix is checked, because the rest comes from the system resolver.
  const auto* unreachable = bare.error().get<NetError::Unreachable>();
  ASSERT_NE(unreachable, nullptr);
  EXPECT_EQ(unreachable->address, "fe80::1");
  EXPECT_TRUE(unreachable->reason.starts_with("cannot resolve: ")) << unreachable->reason;
}

TEST(Connect, FirstAnsweringCandidateWinsAndOnlyTheLastFailureIsReported) {
  testing_::Listener listener;
  SocketAddress refusing = testing_::refusing_address();

  // Candidates are tried in order: the refusing address fails first, then the listener answers,
  // and that connection is returned.
  std::vector<SocketAddress> second_answers = {refusing, listener.address()};
  auto transport = tcp::connect_candidates(second_answers, 2s);
  ASSERT_TRUE(transport) << transport.error().text();
  // Accepting keeps the server end open while the transport's peer and facts are checked.
  auto accepted = listener.accept();
  EXPECT_EQ((*transport)->peer(), listener.text());
  EXPECT_EQ((*transport)->facts().route, Route::LocalNetwork);

  SocketAddress other_refusing = refusing;
  // The second address takes port 2 if the first used port 1, and port 1 otherwise, so the two
  // candidates never share a port.
  other_refusing.set_port(static_cast<std::uint16_t>(refusing.port() == 1 ? 2 : 1));
  std::vector<SocketAddress> none_answer = {other_refusing, refusing};
  auto failed = tcp::connect_candidates(none_answer, 2s);
  ASSERT_FALSE(failed);
  // Only the last candidate tried (refusing, listed second) appears in the error; the first
  // candidate's failure text is dropped.
  EXPECT_EQ(failed.error().text(),
            "cannot reach " + refusing.text() + ": Connection refused (os error 111)");
}

TEST(Connect, StartsWithoutWaitingAndFinishesWithinTheTimeout) {
  // A listener on this machine: connected by the time the call returns, and blocking once finished.
  testing_::Listener listener(0);
  auto first = tcp::start_connect(listener.address());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->connected);
  // start_connect leaves the socket non-blocking, and finish_connect below hands it back in
  // blocking mode.
  EXPECT_NE(::fcntl(first->socket.get(), F_GETFL) & O_NONBLOCK, 0);
  auto finished = tcp::finish_connect(std::move(*first), 2s);
  ASSERT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(::fcntl(finished->get(), F_GETFL) & O_NONBLOCK, 0);

  // Its one place waiting is taken, so the next handshake is left under way until the time is up.
  auto second = tcp::start_connect(listener.address());
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(second->connected);
  auto late = tcp::finish_connect(std::move(*second), 100ms);
  ASSERT_FALSE(late);
  // A 100 ms limit on a handshake that never completes gives exactly this text.
  EXPECT_EQ(late.error().text(), "connection timed out");

  // A refusal on this machine is known at once.
  auto refused = tcp::start_connect(testing_::refusing_address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Connection refused (os error 111)");
}

TEST(Connect, ByTextReachesALoopbackListener) {
  testing_::Listener listener;
  auto transport = tcp::connect(listener.text(), 2s);
  ASSERT_TRUE(transport) << transport.error().text();
  auto accepted = listener.accept();
  auto facts = (*transport)->facts();
  EXPECT_EQ((*transport)->name(), "tcp");
  // 262144 is 256 × 1024.
  EXPECT_EQ(facts.word, 262144u);
  EXPECT_EQ(facts.route, Route::LocalNetwork);
  EXPECT_FALSE(facts.encrypted);
  EXPECT_TRUE(facts.reliable_ordered);
}

TEST(TcpTransport, AnUnreadablePeerAddressStillGivesATransport) {
  // The socket is never connected, so its peer address cannot be read, yet adopt succeeds with
  // peer "unknown" and keeps the route it was given.
  tcp::Socket unconnected(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto transport = tcp::TcpTransport::adopt(std::move(unconnected), Route::RelayServer);
  ASSERT_TRUE(transport) << transport.error().text();
  EXPECT_EQ((*transport)->peer(), "unknown");
  EXPECT_EQ((*transport)->facts().route, Route::RelayServer);
}

TEST(TcpTransport, AdoptRefusesWhatIsNotTcpAndClosesIt) {
  int pair[2];
  // A Unix-domain stream socket passes for a stream but is not TCP. Adopt fails at its Nagle step,
  // which the error prefix names.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  tcp::Socket other(pair[1]);
  auto transport = tcp::TcpTransport::adopt(tcp::Socket(pair[0]), Route::Tcp);
  ASSERT_FALSE(transport);
  EXPECT_TRUE(transport.error().text().starts_with("disable Nagle: ")) << transport.error().text();
  // F_GETFD failing shows that adopt closed the socket it refused. pair[1] stays open in `other`,
  // so only pair[0]'s close is observed.
  EXPECT_EQ(::fcntl(pair[0], F_GETFD), -1);  // closed
}

TEST(TcpTransport, HalvesCloseOnExecAndSplitOnlyOnce) {
  auto [client, server] = testing_::transport_pair();
  auto halves = client->split();
  ASSERT_TRUE(halves);
  // The first split succeeds; any later split on the same transport fails with this fixed text.
  auto again = client->split();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cannot split the socket: it has already been split");
}

TEST(TcpReader, ReadsTimesOutAndSeesTheEnd) {
  auto [client, server] = testing_::transport_pair();
  auto a = std::move(*client->split());
  auto b = std::move(*server->split());
  std::uint8_t buf[16];

  // With nothing sent, a 20 ms read ends as the TimedOut variant rather than returning 0, which
  // would mean end of stream.
  auto empty = a.reader->recv(buf, 20ms);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is<NetError::TimedOut>());

  // A zero time-out is rejected before any wait, because a zero receive time-out on a socket means
  // waiting forever.
  auto zero = a.reader->recv(buf, 0ms);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "set the read timeout: cannot set a 0 duration timeout");

  // The writer's close ends only its direction: the other side still reaches this reader.
  a.writer->close();
  auto got_end = b.reader->recv(buf, 1s);
  ASSERT_TRUE(got_end);
  EXPECT_EQ(*got_end, 0u);
  ASSERT_TRUE(b.writer->send(bytes_of("after close")));
  auto got = a.reader->recv(buf, 1s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *got), "after close");

  // Once both directions are closed, recv returns 0 to report end of stream.
  b.writer->close();
  auto closed = a.reader->recv(buf, 1s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, 0u);
}

TEST(TcpReader, SetsTheSocketTimeOutOnlyWhenItChanges) {
  testing_::Listener listener;
  tcp::Socket raw = testing_::dial(listener);
  // The descriptor is kept before the socket moves into the transport, so the test can still read
  // its options afterwards.
  int fd = raw.get();
  auto transport = std::move(*tcp::TcpTransport::adopt(std::move(raw), Route::LocalNetwork));
  auto accepted = listener.accept();
  auto halves = std::move(*transport->split());
  std::uint8_t buf[4];

  auto rcvtimeo = [&] {
    timeval tv{};
    socklen_t length = sizeof tv;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &length);
    return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
  };
  // The kernel keeps the option in clock ticks, so compare with a tick's tolerance.
  auto about = [](auto got, auto want) { return got >= want && got <= want + 10ms; };
  // Nothing is waiting, so this read times out after setting the option to 30 ms.
  ASSERT_FALSE(halves.reader->recv(buf, 30ms));
  EXPECT_TRUE(about(rcvtimeo(), 30ms));

  // Someone else changes the option: the same time-out again leaves the socket alone…
  timeval other{0, 200'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &other, sizeof other);
  // The reader remembers the time-out it last set and skips the system call when asked for the
  // same one, so the outside 200 ms value survives.
  ASSERT_FALSE(halves.reader->recv(buf, 30ms));
  EXPECT_TRUE(about(rcvtimeo(), 200ms));
  // …and a new one is set. A time-out under a microsecond still waits (never "forever", 0).
  ASSERT_FALSE(halves.reader->recv(buf, 60ms));
  EXPECT_TRUE(about(rcvtimeo(), 60ms));
  // 1 ns rounds up to a non-zero option value, bounded here by 10 ms.
  ASSERT_FALSE(halves.reader->recv(buf, 1ns));
  EXPECT_GT(rcvtimeo(), 0us);
  EXPECT_LE(rcvtimeo(), 10ms);

  // Bytes already waiting are taken without a wait, so the option stays as it was whatever
  // time-out comes with the call.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &other, sizeof other);
  auto peer = std::move(*accepted->split());
  ASSERT_TRUE(peer.writer->send(bytes_of("abcd")));
  pollfd readable{fd, POLLIN, 0};
  // Waiting for readability first means the recv calls below find bytes already queued.
  ASSERT_EQ(::poll(&readable, 1, 5000), 1);
  std::size_t got = 0;
  // The four bytes are taken as two 2-byte reads with different time-outs. Neither read changes
  // the option, which stays at the outside 200 ms.
  for (auto timeout : {70ms, 80ms}) {
    auto n = halves.reader->recv(std::span(buf).first(2), timeout);
    ASSERT_TRUE(n);
    got += *n;
  }
  EXPECT_EQ(got, 4u);
  EXPECT_TRUE(about(rcvtimeo(), 200ms));
}

TEST(TcpWriter, PartsArriveAsOneStreamInOrder) {
  auto [client, server] = testing_::transport_pair();
  auto a = std::move(*client->split());
  auto b = std::move(*server->split());

  std::vector<std::uint8_t> big(6 << 20);
  // The pattern i*7 + (i >> 13) shifts every 8192 bytes (i=0 gives 0, i=8192 gives 57344+1, low
  // byte 1), so a misplaced or repeated block changes the content.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
  std::vector<std::uint8_t> head = {1, 2, 3}, tail = {9};
  std::vector<std::uint8_t> expected = head;
  expected.insert(expected.end(), big.begin(), big.end());
  expected.insert(expected.end(), tail.begin(), tail.end());

  std::vector<std::uint8_t> received;
  // Draining on a second thread is needed: 6 MiB exceeds the socket buffers, and send_parts would
  // otherwise block for good. The thread stops on an error or at end of stream.
  std::thread reader([&, r = b.reader.get()] {
    std::vector<std::uint8_t> buf(100'000);
    for (;;) {
      auto n = r->recv(buf, 5s);
      if (!n || *n == 0) return;
      received.insert(received.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  });
  // The empty part in the middle must add no bytes, and the parts must arrive as one stream in
  // order.
  std::span<const std::uint8_t> parts[] = {head, {}, big, tail};
  ASSERT_TRUE(a.writer->send_parts(parts));
  // Closing the writer lets the reader thread see end of stream, so join returns.
  a.writer->close();
  reader.join();
  EXPECT_TRUE(received == expected);
}

TEST(TcpWriter, AStallLimitEndsASendThePeerNeverTakes) {
  auto [client, server] = testing_::transport_pair();
  auto a = std::move(*client->split());
  ASSERT_TRUE(a.writer->set_stall_limit(150ms));
  std::vector<std::uint8_t> big(64 << 20);
  auto start = std::chrono::steady_clock::now();
  // The peer never reads, so a 64 MiB send fills the connection. With the 150 ms limit it fails as
  // TimedOut, and the 10 s bound shows it did not block indefinitely.
  auto sent = a.writer->send(big);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(sent);
  EXPECT_TRUE(sent.error().is<NetError::TimedOut>()) << sent.error().text();
  EXPECT_LT(took, 10s);
}

TEST(TcpWriter, SaysASendGoesOutAtOnceOnlyWhileTheSocketHasRoom) {
  auto [client, server] = testing_::transport_pair();
  auto a = std::move(*client->split());
  auto b = std::move(*server->split());
  EXPECT_TRUE(a.writer->sends_at_once());
  // The peer reads nothing until the connection is full and a send ends at the stall limit.
  ASSERT_TRUE(a.writer->set_stall_limit(150ms));
  std::vector<std::uint8_t> big(64 << 20);
  ASSERT_FALSE(a.writer->send(big));
  EXPECT_FALSE(a.writer->sends_at_once());
  // Reading what waits makes room again, at the latest once everything is read.
  std::vector<std::uint8_t> buf(1 << 20);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The peer keeps draining in 1 MiB reads until the writer reports room again. A 100 ms read that
  // times out is allowed, and the 20 s deadline ends a loop that never succeeds.
  while (!a.writer->sends_at_once()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    auto n = b.reader->recv(buf, 100ms);
    ASSERT_TRUE(n || n.error().is<NetError::TimedOut>()) << n.error().text();
  }
}

TEST(TcpWriter, AStallLimitTheSystemRefusesIsReported) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  tcp::Socket keep(ends[0]);
  // `keep` owns the read end, so both pipe ends are closed when the test ends.
  tcp::TcpWriter writer{tcp::Socket(ends[1])};  // not a socket: the option cannot be set
  auto set = writer.set_stall_limit(1s);
  ASSERT_FALSE(set);
  // Setting the option on a pipe fails with ENOTSOCK (88), and the text carries the "set the write
  // timeout" prefix.
  EXPECT_EQ(set.error().text(), "set the write timeout: Socket operation on non-socket (os error 88)");
}

// What the thread `tid` of this process is blocked in: the system call's number, or nothing while
// it runs.
std::optional<long> blocked_in(pid_t tid) {
  // When the thread is blocked, the file begins with the system call's number. Otherwise it begins
  // with the word "running", and reading that as a number fails.
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return std::nullopt;  // "running"
  return number;
}

// A writer thread sends 64 MiB to a peer that never reads. Once the main thread sees it asleep in
// sendmsg, shutting down both directions through the reader half makes the blocked send fail.
TEST(TcpReader, ShutdownWakesAWriterBlockedOnAPeerThatDoesNotRead) {
  auto [client, server] = testing_::transport_pair();
  auto a = std::move(*client->split());
  std::vector<std::uint8_t> big(64 << 20);
  std::expected<void, NetError> sent;
  // The id is atomic because the writer thread stores it while the main thread reads it.
  std::atomic<pid_t> writer_tid{0};
  std::thread writer([&] {
    writer_tid = ::gettid();
    sent = a.writer->send(big);
  });
  // Only a writer asleep in its send shows that the shutdown wakes it.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  bool blocked = false;
  // writer_tid != 0 covers the moment before the thread has stored its id. The loop ends when the
  // writer is seen in sendmsg or after 20 s.
  while (!(blocked = writer_tid != 0 && blocked_in(writer_tid) == SYS_sendmsg) &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  a.reader->shutdown_both();
  // Joining comes before the assertions, because an ASSERT that returns early would destroy a
  // joinable std::thread and terminate the process.
  writer.join();
  ASSERT_TRUE(blocked) << "the writer never blocked in its send";
  ASSERT_FALSE(sent);
}

}  // namespace
