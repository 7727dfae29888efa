#pragma once
// A client of the relay that speaks its protocol by hand from 127.0.0.2, standing for somebody on
// another machine who knows a host's twelve digits: it can sign in under them, or ask for the host
// and then say nothing.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tavrik-base/socket.hpp"
#include "tavrik-net/relay.hpp"
#include "tavrik-net/tcp.hpp"

namespace tavrik_session::testing {

class Stranger {
 public:
  explicit Stranger(const std::string& relay) : relay_(*tavrik_net::tcp::SocketAddress::parse(relay)) {}

  // A new connection from 127.0.0.2 that sends one message and reads the answer: its status, or
  // nothing when none came within 5 s. The connection stays open for `held()` to take.
  std::optional<tavrik_net::relay::RelayStatus> send(tavrik_net::relay::Kind kind,
                                                    const tavrik_net::relay::RoutingKey& key) {
    connection_ = tavrik_base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.2", &elsewhere.sin_addr);
    if (::bind(connection_.get(), reinterpret_cast<sockaddr*>(&elsewhere), sizeof elsewhere) != 0 ||
        ::connect(connection_.get(), relay_.get(), relay_.length()) != 0) {
      return std::nullopt;
    }
    const auto message = tavrik_net::relay::RelayMessage{kind, key, {}}.encode();
    if (!tavrik_base::send_all(connection_.get(), message)) return std::nullopt;
    tavrik_net::relay::AnswerBytes answer{};
    std::size_t got = 0;
    while (got < answer.size()) {
      if (!tavrik_base::wait_ready(connection_.get(), POLLIN, std::chrono::seconds(5))) return std::nullopt;
      const ssize_t n = ::recv(connection_.get(), answer.data() + got, answer.size() - got, 0);
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return tavrik_net::relay::RelayAnswer::decode(answer).status;
  }

  // The connection of the last `send`, handed over so that it stays open (or is closed by dropping it).
  tavrik_base::Fd held() { return std::move(connection_); }

 private:
  tavrik_net::tcp::SocketAddress relay_;
  tavrik_base::Fd connection_;
};

}  // namespace tavrik_session::testing
