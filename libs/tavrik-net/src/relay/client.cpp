// Dialling a relay, the steps both clients share, and the viewer's request.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "io.hpp"
#include "tavrik-net/relay_client.hpp"

namespace tavrik_net::relay {
namespace detail {

// A zero or negative time-out leaves tv at {0, 0}, which SO_RCVTIMEO takes as no time-out. A
// time-out of 1.5 s becomes 1,500,000 µs, so tv is {1, 500000}.
std::expected<void, NetError> set_read_timeout(const tcp::Socket& socket, transport::Duration timeout) {
  timeval tv{0, 0};
  if (timeout > transport::Duration::zero()) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    if (us == 0) us = 1;  // zero would mean no time-out at all
    tv = timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
  }
  if (setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(NetError::io(timeout_phrase, tavrik_base::OsError::from_errno()));
  }
  return {};
}

std::expected<void, NetError> send_all(const tcp::Socket& socket, std::span<const std::uint8_t> bytes,
                                       const char* phrase, transport::Duration timeout) {
  // One deadline covers the whole write, however many partial sends it takes.
  const auto deadline = Clock::now() + timeout;
  while (!bytes.empty()) {
    // Rounded up to whole milliseconds, so 0.4 ms left waits 1 ms rather than becoming poll's 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd writable{socket.get(), POLLOUT, 0};
    // With no time left, poll is not called at all: ready is 0, and the write ends as a time-out
    // reported with EAGAIN.
    const int ready = left.count() > 0 ? ::poll(&writable, 1, static_cast<int>(left.count())) : 0;
    // An interrupted poll tries again with whatever time is then left.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(NetError::io(phrase, tavrik_base::OsError::from_errno()));
    if (ready == 0) return std::unexpected(NetError::io(phrase, tavrik_base::OsError::from_code(EAGAIN)));
    // MSG_NOSIGNAL turns a peer's close into EPIPE instead of a signal, and ask recognises EPIPE.
    // MSG_DONTWAIT keeps send from blocking beyond what poll allowed.
    ssize_t n = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      // A socket that turns out not to be writable goes back to poll, still under the same
      // deadline.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::unexpected(NetError::io(phrase, tavrik_base::OsError::from_errno()));
    }
    if (n == 0) return std::unexpected(NetError::io(phrase, tavrik_base::OsError::message("failed to write whole buffer")));
    // A partial send leaves the remaining bytes for the next turn of the loop.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The server closed the connection under what was sent or read: it reset it.
bool relay_reset_it(int error) { return error == ECONNRESET || error == EPIPE; }

// Reported as unreachable rather than as an I/O failure, in the same words wherever the close is
// noticed.
NetError closed_without_answering(std::string_view address) {
  return NetError::unreachable(std::string(address), std::string(not_a_relay_closed_text));
}

}  // namespace

std::expected<RelayAnswer, NetError> ask(const tcp::Socket& socket, std::span<const std::uint8_t> message,
                                         const char* phrase, std::string_view address, transport::Duration timeout,
                                         transport::Duration answer_wait) {
  if (auto sent = send_all(socket, message, phrase, timeout); !sent) {
    // Only an Io error carries an operating-system code. Any other kind of error passes through
    // unchanged.
    const auto* io = sent.error().get<NetError::Io>();
    // A server that closed at once, resetting what it was sent, has not answered either.
    if (io != nullptr && relay_reset_it(io->os.code)) return std::unexpected(closed_without_answering(address));
    return std::unexpected(std::move(sent.error()));
  }
  // The answer gets its own wait, separate from the send's time-out.
  return read_answer(socket, address, answer_wait);
}

std::expected<RelayAnswer, NetError> read_answer(const tcp::Socket& socket, std::string_view address,
                                                 transport::Duration wait) {
  constexpr const char* phrase = "reading the relay's answer";
  const auto deadline = Clock::now() + wait;
  // A fixed-size buffer. Each recv asks only for the bytes still missing, so no byte behind the
  // answer is taken from the socket.
  AnswerBytes bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    // Recomputed on each turn from the one deadline, rounded up as in send_all.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd readable{socket.get(), POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::unexpected(NetError::io(phrase, tavrik_base::OsError::from_errno()));
    if (ready == 0) {
      // Named for what it is: the relay took the connection and the message, and then said
      // nothing for as long as it may take to answer.
      return std::unexpected(NetError::unreachable(
          std::string(address), fmt::format("the relay took the request but gave no answer within {:g} s",
                                            std::chrono::duration<double>(wait).count())));
    }
    ssize_t n = ::recv(socket.get(), bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
    if (n < 0) {
      // No data was there after all, so poll decides again.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      // A reset during the read means the server closed before answering.
      if (relay_reset_it(errno)) return std::unexpected(closed_without_answering(address));
      return std::unexpected(NetError::io(phrase, tavrik_base::OsError::from_errno()));
    }
    // Whatever else listens at a relay's address (a web server, a closed port behind a proxy)
    // gives itself away by closing or by its first bytes: say that, rather than how the read went.
    if (n == 0) return std::unexpected(closed_without_answering(address));
    got += static_cast<std::size_t>(n);
    // Only the bytes received so far are compared with the magic: after 3 bytes, only its first 3.
    // A stranger is refused on its first wrong byte without waiting for the rest.
    if (!std::equal(bytes.begin(), bytes.begin() + std::min(got, magic.size()), magic.begin())) {
      return std::unexpected(NetError::unreachable(std::string(address), std::string(not_a_relay_text)));
    }
  }
  // All the bytes arrived and they begin with the magic. Decoding judges the rest.
  return RelayAnswer::decode(bytes);
}

std::expected<std::unique_ptr<transport::Transport>, NetError> join(tcp::Socket socket) {
  // The read time-out set for the opening exchange is removed, so the session's reads are no
  // longer cut off by it.
  if (auto cleared = set_read_timeout(socket, transport::Duration::zero()); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // The socket is moved into a transport on the relay route and is owned by it from here.
  auto joined = tcp::TcpTransport::adopt(std::move(socket), transport::Route::RelayServer);
  if (!joined) return std::unexpected(std::move(joined.error()));
  return std::unique_ptr<transport::Transport>(std::move(*joined));
}

}  // namespace detail

std::expected<tcp::Socket, NetError> dial(std::string_view address, Duration timeout) {
  // Each resolved address is tried in order, each with the full timeout, so a dial can take as
  // long as timeout times the number of addresses.
  auto candidates = tcp::resolve(address);
  if (!candidates) {
    return std::unexpected(
        NetError::unreachable(std::string(address), "the relay's address could not be looked up: " + candidates.error().text()));
  }
  if (candidates->empty()) {
    return std::unexpected(NetError::unreachable(std::string(address), "the relay's address resolved to nothing"));
  }
  // Only the last candidate's failure survives into the final error.
  std::string last_error;
  for (const auto& candidate : *candidates) {
    auto socket = tcp::connect_socket(candidate, timeout);
    if (!socket) {
      last_error = socket.error().text();
      continue;
    }
    int one = 1;
    // The result is ignored: a socket without TCP_NODELAY is still used.
    setsockopt(socket->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
    return std::move(*socket);
  }
  return std::unexpected(NetError::unreachable(std::string(address), "the relay did not answer: " + last_error));
}

std::expected<std::unique_ptr<transport::Transport>, NetError> request(std::string_view relay_address,
                                                                      const RoutingKey& key, Duration timeout,
                                                                      Duration answer_wait) {
  auto socket = dial(relay_address, timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  // Set before asking; join removes it again once the relay says go ahead.
  if (auto set = detail::set_read_timeout(*socket, timeout); !set) return std::unexpected(std::move(set.error()));

  // A viewer's request carries the routing key and an empty ticket.
  auto message = RelayMessage{Kind::Request, key, Ticket{}}.encode();
  auto answer = detail::ask(*socket, message, "asking the relay for a machine", relay_address, timeout, answer_wait);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Any status other than GoAhead reaches the caller in the status's own words, as unreachable.
  if (answer->status != RelayStatus::GoAhead) {
    return std::unexpected(NetError::unreachable(std::string(relay_address), std::string(status_text(answer->status))));
  }
  return detail::join(std::move(*socket));
}

std::expected<std::unique_ptr<transport::Transport>, std::vector<std::string>> request_any(
    std::span<const std::string> relay_addresses, const RoutingKey& key, Duration timeout, Duration answer_wait) {
  std::vector<std::string> failures;
  // Relays are asked in the given order, and the first that joins ends the search. Each failure is
  // kept as "address: text", so an empty list of relays gives an empty list of failures.
  for (const auto& address : relay_addresses) {
    auto joined = request(address, key, timeout, answer_wait);
    if (joined) return std::move(*joined);
    failures.push_back(fmt::format("{}: {}", address, joined.error().text()));
  }
  return std::unexpected(std::move(failures));
}

}  // namespace tavrik_net::relay
