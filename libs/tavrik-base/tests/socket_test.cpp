/*
 * Tests the socket helpers: parsing and printing numeric socket addresses, reducing an address to
 * the source that per-source limits count by, refusing foreign or short sockaddrs, resolving
 * targets under two port rules, listening, sending every byte with and without a deadline,
 * duplicating descriptors, and turning durations into what the system calls take. Several tests
 * share Pair, a connected AF_UNIX stream pair whose ends are owned by Fd and closed when the Pair
 * goes. The table-driven tests set SCOPED_TRACE so a failure names its row.
 */
#include "tavrik-base/socket.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace tavrik_base {
namespace {

using namespace std::chrono_literals;

// A row parses exactly when printed holds a value, and then prints back as printed. IPv6 comes out
// shortened ("[2001:0db8:0:0:0:0:0:1]:9" becomes "[2001:db8::1]:9") and a zone of 0 is dropped.
// Names, missing ports, ports above 65535, signed ports, non-numeric zones and IPv6 without
// brackets are refused.
TEST(SocketAddress, ParsesAndPrintsNumericForms) {
  struct Row {
    std::string_view text;
    std::optional<std::string> printed;  // nothing: not a numeric socket address
  };
  const Row rows[] = {
      {"192.0.2.7:7707", "192.0.2.7:7707"},
      {"127.0.0.1:7708", "127.0.0.1:7708"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:80", "[::1]:80"},
      {"[::1]:443", "[::1]:443"},
      {"[2001:0db8:0:0:0:0:0:1]:9", "[2001:db8::1]:9"},
      {"[fe80::1%3]:7707", "[fe80::1%3]:7707"},
      {"[fe80::1%0]:7707", "[fe80::1]:7707"},
      {"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5"},
      {"192.0.2.7", std::nullopt},
      {"::1", std::nullopt},
      {"[::1]", std::nullopt},
      {"host:80", std::nullopt},
      {"localhost:80", std::nullopt},
      {"1.2.3.4:65536", std::nullopt},
      {"1.2.3.4:+80", std::nullopt},
      {"1.2.3.4:", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"[fe80::1%x]:1", std::nullopt},
      {"[fe80::1%eth0]:9", std::nullopt},  // only a numeric zone is literal
      {"[fe80::1%+3]:9", std::nullopt},
      {"[::1]80", std::nullopt},
      {"::1:80", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto address = SocketAddress::parse(row.text);
    // ASSERT ends the test at the first row whose parse result disagrees with the table.
    ASSERT_EQ(address.has_value(), row.printed.has_value());
    if (address) {
      EXPECT_EQ(address->text(), *row.printed);
    }
  }
}

// What a limit per source counts by: the host's sign-ins and the relay's requests alike.
TEST(SocketAddress, SourceIsTheAddressWithoutItsPortAndIpv6ByItsSlash64) {
  // IPv4 gives the address alone, and an IPv4-mapped IPv6 address gives its IPv4 form. Other IPv6
  // addresses keep only their first 64 bits, written as a /64, so ::1 becomes "::/64".
  const std::pair<const char*, const char*> rows[] = {
      {"203.0.113.4:50000", "203.0.113.4"},
      {"127.0.0.2:1", "127.0.0.2"},
      // One subscriber's /64 is one source, whatever address in it a connection comes from.
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:7707", "2001:db8:1:2::/64"},
      {"[2001:db8:1:2::9]:40000", "2001:db8:1:2::/64"},
      {"[2001:db8:1:3::9]:40000", "2001:db8:1:3::/64"},
      {"[::ffff:198.51.100.7]:5000", "198.51.100.7"},
      {"[::1]:7707", "::/64"},
  };
  for (const auto& [text, source] : rows) {
    auto address = SocketAddress::parse(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(address->source(), source) << text;
  }
  EXPECT_EQ(SocketAddress().source(), "unknown");
}

TEST(SocketAddress, OtherFamiliesAndShortLengthsAreRefused) {
  sockaddr_storage storage{};
  storage.ss_family = AF_UNIX;
  // AF_UNIX is refused even with a full-size buffer. AF_INET6 given only sizeof(sockaddr_in) is
  // too short for an IPv6 address and is refused, as is a null pointer with length 0.
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), sizeof storage));
  storage.ss_family = AF_INET6;
  EXPECT_FALSE(SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&storage), sizeof(sockaddr_in)));
  EXPECT_FALSE(SocketAddress::from_sockaddr(nullptr, 0));
  EXPECT_EQ(SocketAddress().text(), "unknown");
}

// A literal is returned as the single result without the resolver, while "localhost" goes through
// the system resolver and every address it yields carries the port. The rows show that the port
// rule matters only for a leading plus. Neither rule accepts a minus, an empty port or one above
// 65535, and a target with no colon fails as an address rather than as a port.
TEST(Resolve, LiteralsFirstThenTheResolverWithEachPortRule) {
  auto literal = resolve("[::1]:9", PortSign::digits_only);
  ASSERT_TRUE(literal);
  ASSERT_EQ(literal->size(), 1u);
  EXPECT_EQ(literal->front().text(), "[::1]:9");

  auto named = resolve("localhost:+80", PortSign::plus_allowed);
  // On failure the error text is printed with the assertion, so a resolver problem on the test
  // machine shows its cause.
  ASSERT_TRUE(named) << named.error().text();
  ASSERT_FALSE(named->empty());
  for (const SocketAddress& a : *named) EXPECT_EQ(a.port(), 80);

  struct Row {
    std::string_view target;
    PortSign sign;
    std::string_view error;
  };
  const Row rows[] = {
      {"nocolon", PortSign::plus_allowed, "invalid socket address"},
      {"localhost:+80", PortSign::digits_only, "invalid port value"},
      {"localhost:70000", PortSign::plus_allowed, "invalid port value"},
      {"localhost:", PortSign::digits_only, "invalid port value"},
      {"localhost:-1", PortSign::plus_allowed, "invalid port value"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto r = resolve(row.target, row.sign);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), row.error);
  }
}

// Port 0 lets the system choose a free port, and local_of reads back the port actually bound,
// which is then non-zero. Listening again on that address while the first listener is open must
// fail with the system text in the "(os error N)" form.
TEST(Listen, BindsGivesItsEndsAndReportsATakenPort) {
  auto first = listen_on(*SocketAddress::parse("127.0.0.1:0"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(::fcntl(first->get(), F_GETFD) & FD_CLOEXEC);
  auto bound = SocketAddress::local_of(first->get());
  ASSERT_TRUE(bound);
  EXPECT_NE(bound->port(), 0);
  // A listening socket has no peer, so peer_of yields nothing and peer_text falls back to
  // "unknown".
  EXPECT_FALSE(SocketAddress::peer_of(first->get()));  // a listener has no far end
  EXPECT_EQ(SocketAddress::peer_text(first->get()), "unknown");

  auto again = listen_on(*bound);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Address already in use (os error 98)");
}

// A failing socketpair is recorded with EXPECT rather than ASSERT, because a constructor cannot
// use ASSERT.
struct Pair {
  Fd a, b;
  Pair() {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    a.reset(ends[0]);
    b.reset(ends[1]);
  }
};

// A reader thread drains the far end until end of file while send_all writes 100,000 bytes, and
// every byte must arrive in order. With the far end closed, the next send_all returns EPIPE as an
// error value, and the process goes on.
TEST(SendAll, EveryByteArrivesAndAGonePeerIsAnErrorNotASignal) {
  Pair p;
  std::vector<std::uint8_t> bytes(100'000, 7);
  std::vector<std::uint8_t> got;
  std::thread reader([&] {
    std::uint8_t buf[4096];
    for (;;) {
      ssize_t n = ::read(p.b.get(), buf, sizeof buf);
      if (n <= 0) break;
      got.insert(got.end(), buf, buf + n);
    }
  });
  EXPECT_TRUE(send_all(p.a.get(), bytes));
  ::shutdown(p.a.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(got, bytes);

  p.b.reset();
  auto failed = send_all(p.a.get(), bytes);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EPIPE);
}

// With a small send buffer and no reader, the 1 MiB send stalls. send_all_until must return no
// earlier than the 50 ms deadline, with EAGAIN and a count strictly between zero and the whole. A
// 3-byte send on a fresh pair completes long before its deadline.
TEST(SendAllUntil, APeerThatDoesNotReadLeavesATornCountAndEagain) {
  Pair p;
  const int small = 4096;
  ::setsockopt(p.a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::vector<std::uint8_t> bytes(1 << 20, 1);
  const auto start = std::chrono::steady_clock::now();
  Sent sent = send_all_until(p.a.get(), bytes, start + 50ms);
  EXPECT_FALSE(sent.complete());
  ASSERT_TRUE(sent.error);
  EXPECT_EQ(sent.error->code, EAGAIN);
  EXPECT_GT(sent.bytes, 0u);
  EXPECT_LT(sent.bytes, bytes.size());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  Pair q;
  const std::uint8_t few[] = {1, 2, 3};
  Sent whole = send_all_until(q.a.get(), few, std::chrono::steady_clock::now() + 1s);
  EXPECT_TRUE(whole.complete());
  EXPECT_EQ(whole.bytes, 3u);
}

// The copy is numbered above 2, so it never takes the place of standard input, output or error,
// and it is close-on-exec; duplicating -1 fails.
TEST(Duplicate, IsCloseOnExecAboveTheStandardDescriptors) {
  Pair p;
  auto copy = duplicate(p.a.get());
  ASSERT_TRUE(copy);
  EXPECT_GT(copy->get(), 2);
  EXPECT_TRUE(::fcntl(copy->get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_FALSE(duplicate(-1));
}

// Zero and negative durations give zero. timeval drops anything below a microsecond, but a
// positive duration never becomes zero: 999 ns gives 1 µs, while 2,500,000,001 ns gives 2 s and
// 500,000 µs. poll rounds up to whole milliseconds, so 1500 µs gives 2 and 2,500,000,001 ns gives
// 2501.
TEST(TimeOuts, DurationsBecomeWhatTheSystemCallsTake) {
  struct Row {
    std::chrono::nanoseconds d;
    long tv_sec, tv_usec;
    int poll_ms;
  };
  const Row rows[] = {
      {0ns, 0, 0, 0},           {-5ms, 0, 0, 0},         {1ns, 0, 1, 1},          {999ns, 0, 1, 1},
      {1500us, 0, 1500, 2},     {2s, 2, 0, 2000},        {2'500'000'001ns, 2, 500'000, 2501},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.d.count());
    timeval tv = socket_timeout(row.d);
    EXPECT_EQ(tv.tv_sec, row.tv_sec);
    EXPECT_EQ(tv.tv_usec, row.tv_usec);
    EXPECT_EQ(poll_timeout(row.d), row.poll_ms);
  }
  // A century is capped at 1,000,000,000 ms, which fits in an int.
  EXPECT_EQ(poll_timeout(std::chrono::hours(24 * 365 * 100)), 1'000'000'000);
}

}  // namespace
}  // namespace tavrik_base
