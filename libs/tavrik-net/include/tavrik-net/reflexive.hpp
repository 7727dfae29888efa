#pragma once
// How this machine looks from the internet: one STUN Binding request to each server in turn, from
// the host's listening port when it is free, and the first address a server reports.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavrik-net/tcp.hpp"
#include "tavrik-net/transport.hpp"

namespace tavrik_net::reflexive {

inline constexpr std::array<std::string_view, 3> default_servers = {
    "stun.l.google.com:19302",
    "stun1.l.google.com:19302",
    "stun.cloudflare.com:3478",
};
inline constexpr transport::Duration answer_wait = std::chrono::milliseconds(600);
inline constexpr std::size_t request_size = 20;
inline constexpr std::size_t read_limit = 512;

using TransactionId = std::array<std::uint8_t, 12>;

// The first 12 bytes of SHA-256 over the relay routing label and 8 fresh random bytes ("TVRIKSTU"
// when the random source fails). A new one for every server asked.
TransactionId make_transaction_id();

// Binding Request: type 0x0001, length 0, magic cookie 0x2112A442, the transaction id.
std::array<std::uint8_t, request_size> binding_request(const TransactionId& id);

// The address a Binding Success Response to `id` reports: its first XOR-MAPPED-ADDRESS (IPv4 or
// IPv6), else its first IPv4 MAPPED-ADDRESS. Nothing for anything else, including an answer with
// an attribute that runs past the message.
std::optional<tcp::SocketAddress> parse_binding_answer(std::span<const std::uint8_t> datagram, const TransactionId& id);

// A server's "host:port" as the first IPv4 address it resolves to. The socket asking is IPv4, so
// an IPv6 address, however high the resolver ranks it, would only make the request fail.
std::optional<tcp::SocketAddress> resolve_server(std::string_view host_port);

// This machine's public address as the first answering built-in server sees it, or nothing.
std::optional<tcp::SocketAddress> discover(std::uint16_t listening_port);

// `discover` with the servers and the wait for each answer given.
struct Asking {
  std::vector<std::string> servers{default_servers.begin(), default_servers.end()};
  transport::Duration wait = answer_wait;
};
std::optional<tcp::SocketAddress> discover_with(std::uint16_t listening_port, const Asking& asking);

}  // namespace tavrik_net::reflexive
