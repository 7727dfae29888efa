// The relay's handling of whatever a new connection sends first: the check of the 54-byte message
// and the whole `serve` path it leads to (sign-in, request, ticket claim or refusal), over a local
// socket pair against a registry that knows one machine and one parked ticket.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "tavrik-relay/service.hpp"
#include "tavrik-relay/wire.hpp"

namespace {

using namespace tavrik_relay;

constexpr std::uint8_t kKnownKey = 0x11;
constexpr std::uint8_t kParkedTicket = 0x22;

void check(bool ok) {
  if (!ok) std::abort();
}

std::pair<Fd, Fd> local_pair() {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

// What serve wrote back: nothing, or exactly one well-formed 22-byte answer.
std::optional<std::uint8_t> answer_status(int fd) {
  std::uint8_t buf[64];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::recv(fd, buf + got, sizeof buf - got, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return std::nullopt;
  check(got == kAnswerSize);
  const AnswerBytes expected = RelayAnswer{static_cast<RelayStatus>(buf[5])}.encode();
  check(std::equal(expected.begin(), expected.end(), buf));
  check(buf[5] <= 4);
  return buf[5];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;  // a first message is 54 bytes; more only tests the socket buffer

  // The pure check, with what it must decide.
  std::optional<FirstMessage> verdict;
  if (size >= kMessageSize) {
    verdict = check_first_message(std::span<const std::uint8_t, kMessageSize>(data, kMessageSize));
    const bool framed = data[0] == 'T' && data[1] == 'V' && data[2] == 'K' && data[3] == 'R' && data[4] == 1;
    if (auto* p = std::get_if<Proceed>(&*verdict)) {
      check(framed && data[5] >= 1 && data[5] <= 3);
      check(std::equal(p->key.begin(), p->key.end(), data + 6));
      check(std::equal(p->ticket.begin(), p->ticket.end(), data + 38));
    } else {
      check(!framed || data[5] == 0 || data[5] > 3);
    }
  }

  // The whole service, as a connection that sends these bytes and then ends its side.
  Timings timings;
  timings.first_wait = timings.first_message = timings.control_idle = timings.wanted_send = std::chrono::seconds(1);
  timings.dial_back = std::chrono::milliseconds(0);
  auto shared = std::make_shared<registry::Shared>();
  Context context{shared, std::make_shared<Log>(false, [](std::string_view) {}, [](std::string_view) {}), timings};

  RoutingKey key;
  key.fill(kKnownKey);
  Ticket ticket;
  ticket.fill(kParkedTicket);
  auto [control_host, control_relay] = local_pair();
  auto [sender, receiver] = tavrik_base::unbounded_channel<Fd>();
  shared->registry.register_machine(key, std::move(control_relay));
  shared->registry.park(ticket, key, std::move(sender));

  auto [client, relay_end] = local_pair();
  check(tavrik_relay::send_all(client.get(), {data, size}).has_value());
  ::shutdown(client.get(), SHUT_WR);
  serve(std::move(relay_end), context);

  const auto status = answer_status(client.get());
  if (!verdict) {
    check(!status);  // an incomplete first message is never answered
  } else if (auto* refusal = std::get_if<Refuse>(&*verdict)) {
    check(status == static_cast<std::uint8_t>(refusal->status));
  } else {
    check(status.has_value());
  }
  // Whatever happened, nothing is left busy or parked but the ticket nobody claimed.
  check(shared->registry.requests_under_way(key) == 0);
  check(shared->registry.pending_count() <= 1);
  return 0;
}
