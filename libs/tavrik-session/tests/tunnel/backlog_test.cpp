// A connection's backlog: runs of messages written together to a socket that takes only part of
// them, the rest waiting, in order.

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "tavrik-base/fd.hpp"
#include "tunnel/conn.hpp"

namespace {

using tavrik_session::tunnel::Backlog;

std::vector<std::uint8_t> message_of(std::size_t n, std::size_t size) {
  std::vector<std::uint8_t> m(size);
  for (std::size_t i = 0; i < size; ++i) m[i] = static_cast<std::uint8_t>(n * 37 + i);
  return m;
}

TEST(TunnelBacklog, ARunThatTheSocketTakesInPartArrivesWholeAndInOrder) {
  // Runs that end inside a message, on a message's end, and with empty messages among them, into
  // a socket with a small buffer that the program reads only between runs.
  int ends[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
  tavrik_base::Fd ours(ends[0]), program(ends[1]);
  int small = 4096;
  ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

  std::atomic<std::uint64_t> bytes{0}, messages{0};
  Backlog backlog(ours.get());
  const Backlog::Counts counts{bytes, messages};
  const std::vector<std::vector<std::size_t>> runs = {
      {1000, 0, 3000, 70'000, 5}, {1}, {0}, {32768, 32768, 32768}, {2, 0, 100'000}};
  std::vector<std::uint8_t> sent, got;
  std::size_t non_empty = 0, n = 0;
  auto read_what_came = [&] {
    std::uint8_t buffer[65536];
    for (ssize_t r; (r = ::read(program.get(), buffer, sizeof buffer)) > 0;) got.insert(got.end(), buffer, buffer + r);
  };
  for (const auto& sizes : runs) {
    std::vector<std::vector<std::uint8_t>> run;
    for (std::size_t size : sizes) {
      run.push_back(message_of(n++, size));
      sent.insert(sent.end(), run.back().begin(), run.back().end());
      non_empty += size > 0;
    }
    std::vector<std::span<const std::uint8_t>> spans(run.begin(), run.end());
    bool now_waiting = false;
    ASSERT_EQ(backlog.deliver(spans, 1 << 20, counts, now_waiting), Backlog::Push::taken);
    run.clear();  // what waits is the backlog's own copy
    read_what_came();
  }
  while (backlog.waiting()) {
    backlog.flush(counts);
    read_what_came();
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(bytes.load(), sent.size());
  EXPECT_EQ(messages.load(), non_empty);
  EXPECT_FALSE(backlog.failed());

  // More than it may hold is refused whole, and nothing of it is written.
  bool now_waiting = false;
  auto large = message_of(0, 3000);
  std::vector<std::span<const std::uint8_t>> two = {large, large};
  EXPECT_EQ(backlog.deliver(two, 5000, counts, now_waiting), Backlog::Push::full);
  EXPECT_EQ(bytes.load(), sent.size());
}

}  // namespace
