// The host's side of a relay: signing in, the control channel, pings and dialling back.

#include <sys/socket.h>

#include <cerrno>

#include "io.hpp"
#include "tavrik-net/relay_client.hpp"

namespace tavrik_net::relay {

// last_ping_ starts at construction, so the first ping is due one ping_interval after sign-in.
// read_timeout_ records the time-out sign_in left on the socket, which lets poll skip setsockopt
// while it is unchanged.
HostControl::HostControl(tcp::Socket socket, std::string address, const RoutingKey& key, HostTimings timings)
    : socket_(std::move(socket)),
      address_(std::move(address)),
      key_(key),
      timings_(timings),
      last_ping_(Clock::now()),
      read_timeout_(timings.timeout) {}

std::expected<HostControl, NetError> HostControl::sign_in(std::string relay_address, const RoutingKey& key,
                                                          HostTimings timings) {
  auto socket = dial(relay_address, timings.timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (auto set = detail::set_read_timeout(*socket, timings.timeout); !set) return std::unexpected(std::move(set.error()));

  // A Register message with the routing key and an empty ticket. Both the send and the wait for
  // the answer are bounded by timings.timeout.
  auto message = RelayMessage{Kind::Register, key, Ticket{}}.encode();
  auto answer = detail::ask(*socket, message, "registering with the relay", relay_address, timings.timeout,
                            timings.timeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status != RelayStatus::GoAhead) {
    return std::unexpected(NetError::unreachable(relay_address, std::string(status_text(answer->status))));
  }
  // The relay address is kept so that dial_back can open a fresh connection for each viewer.
  return HostControl(std::move(*socket), std::move(relay_address), key, timings);
}

std::expected<std::optional<std::unique_ptr<transport::Transport>>, NetError> HostControl::turn() {
  // The ping comes first so that a viewer claimed below goes straight to the caller: a ping that
  // then failed would otherwise take the claimed connection down with the sign-in.
  if (auto pinged = ping_if_due(); !pinged) return std::unexpected(std::move(pinged.error()));
  // When no ticket arrives this turn, because the read timed out or only a ping came, turn returns
  // nullopt and the sign-in stays up.
  auto ticket = poll();
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  if (!*ticket) return std::nullopt;
  // Each viewer gets a new connection of its own. A failure there ends this turn with that error.
  auto claimed = dial_back(**ticket);
  if (!claimed) return std::unexpected(std::move(claimed.error()));
  return std::optional(std::move(*claimed));
}

std::expected<std::optional<Ticket>, NetError> HostControl::poll() {
  // Changed only on the first poll after sign-in, from the sign-in time-out to the poll time-out.
  if (read_timeout_ != timings_.poll) {
    if (auto set = detail::set_read_timeout(socket_, timings_.poll); !set) return std::unexpected(std::move(set.error()));
    read_timeout_ = timings_.poll;
  }
  // A message cut across polls keeps its first bytes here; dropping them would leave the stream
  // out of step, the next message unreadable and the viewer behind a Wanted unanswered.
  auto deadline = Clock::now() + timings_.poll;
  while (partial_length_ < partial_.size()) {
    // A blocking recv, cut off by SO_RCVTIMEO after timings_.poll. It asks only for the bytes the
    // message still lacks.
    ssize_t n = ::recv(socket_.get(), partial_.data() + partial_length_, partial_.size() - partial_length_, 0);
    if (n < 0) {
      // A time-out, with nothing or only part of a message, keeps partial_ as it is and reports no
      // ticket.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      return std::unexpected(NetError::io("waiting for the relay", tavrik_base::OsError::from_errno()));
    }
    if (n == 0) return std::unexpected(NetError::link_closed("the relay closed the connection"));
    partial_length_ += static_cast<std::size_t>(n);
    if (partial_length_ < partial_.size() && Clock::now() >= deadline) return std::nullopt;
  }
  // A whole message is now in partial_, so the next poll starts filling a new one.
  partial_length_ = 0;

  auto message = RelayMessage::decode(partial_);
  if (!message) {
    return std::unexpected(
        NetError::link_closed(fmt::format("the relay sent something unexpected: {}", status_text(message.error()))));
  }
  switch (message->kind) {
    // A Wanted carries the ticket that dial_back presents to the relay.
    case Kind::Wanted: return message->ticket;
    case Kind::Ping: return std::nullopt;
    case Kind::Register:
      // A Register carrying this host's own key becomes taken_over_text, which taken_over
      // recognises. With any other key it falls through and is refused like any other kind.
      if (message->key == key_) return std::unexpected(NetError::message(std::string(taken_over_text)));
      [[fallthrough]];
    default:
      // The article follows the kind's name: "an" only for Accept.
      return std::unexpected(NetError::link_closed(fmt::format("the relay sent {} {}, which a host never expects",
                                                               message->kind == Kind::Accept ? "an" : "a",
                                                               message->kind)));
  }
}

std::expected<std::unique_ptr<transport::Transport>, NetError> HostControl::dial_back(const Ticket& ticket) {
  auto socket = dial(address_, timings_.timeout);
  if (!socket) return std::unexpected(std::move(socket.error()));
  if (auto set = detail::set_read_timeout(*socket, timings_.timeout); !set) return std::unexpected(std::move(set.error()));

  // Accept presents the relay's ticket under this host's key.
  auto message = RelayMessage{Kind::Accept, key_, ticket}.encode();
  auto answer = detail::ask(*socket, message, "accepting a relayed peer", address_, timings_.timeout, timings_.timeout);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A refusal here is reported as a closed link, whereas the same answer at sign-in is reported as
  // unreachable.
  if (answer->status != RelayStatus::GoAhead) {
    return std::unexpected(NetError::link_closed(std::string(status_text(answer->status))));
  }
  return detail::join(std::move(*socket));
}

bool taken_over(const NetError& error) {
  const auto* message = error.get<NetError::Message>();
  // True only for a Message error whose text is exactly taken_over_text.
  return message != nullptr && message->text == taken_over_text;
}

std::expected<void, NetError> HostControl::ping_if_due(Clock::time_point now) {
  if (now - last_ping_ < timings_.ping_interval) return {};  // also when `now` is earlier
  auto message = RelayMessage{Kind::Ping, key_, Ticket{}}.encode();
  // A failed ping leaves last_ping_ as it was and passes the error to the caller.
  if (auto sent = detail::send_all(socket_, message, "pinging the relay", timings_.timeout); !sent) return sent;
  // Example: with a 15 s interval and a ping at 100 s, nothing more is sent until now reaches 115
  // s.
  last_ping_ = now;
  return {};
}

}  // namespace tavrik_net::relay
