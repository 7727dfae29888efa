#pragma once
// A connected, reliable, bidirectional byte stream that can be split into a reading half and a
// writing half, so that one thread blocks in reads while another writes. TCP sits directly on the
// operating system; the secure transport wraps any transport and is one itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tavrik-net/error.hpp"

namespace tavrik_net::transport {

using Duration = std::chrono::nanoseconds;

// How a connection was made. Only LocalNetwork, Ipv6, Tcp (direct, by `tcp::route_for`) and
// RelayServer (relayed) are ever produced; the other labels exist for display all the same.
enum class Route : std::uint8_t {
  LocalNetwork = 0,
  Ipv6 = 1,
  MappedPort = 2,
  HolePunched = 3,
  PredictedPorts = 4,
  Tcp = 5,
  Tls443 = 6,
  SystemProxy = 7,
  RelayNode = 8,
  RelayServer = 9,
};

// "direct on the local network", …; "unknown route" for a byte above 9.
std::string_view route_label(Route route);
// "L{route} {label}", the path both ends of a session show.
std::string path_text(Route route);

struct TransportFacts {
  std::uint64_t word = 0;  // reported, never read: 262144 for TCP, passed on by the secure transport
  Route route = Route::Tcp;
  bool encrypted = false;
  bool reliable_ordered = false;
};

class TransportReader {
 public:
  virtual ~TransportReader() = default;

  // Reads at most buffer.size() bytes within `timeout`. 0 means the peer closed its sending side;
  // nothing within the time-out is `NetError::TimedOut`.
  virtual std::expected<std::size_t, NetError> recv(std::span<std::uint8_t> buffer, Duration timeout) = 0;

  // Takes what is already waiting, without waiting: nothing when no byte is (or when this reader
  // cannot tell without waiting, the default); otherwise as recv(), 0 meaning the peer closed.
  virtual std::optional<std::expected<std::size_t, NetError>> try_recv(std::span<std::uint8_t> buffer) {
    (void)buffer;
    return std::nullopt;
  }

  // Shuts the whole connection down in both directions, so that a write blocked on a peer that
  // no longer reads returns at once. Used when a session is given up; never fails.
  virtual void shutdown_both() = 0;
};

class TransportWriter {
 public:
  virtual ~TransportWriter() = default;

  // Writes all of `bytes` or fails.
  virtual std::expected<void, NetError> send(std::span<const std::uint8_t> bytes) = 0;

  // Writes the parts one after the other, as one send of their concatenation, without the caller
  // having to concatenate them first.
  virtual std::expected<void, NetError> send_parts(std::span<const std::span<const std::uint8_t>> parts) = 0;

  // Ends this side's sending direction; the reading half keeps working.
  virtual void close() = 0;

  // Bounds how long a send may go without the peer taking any byte; past it the send fails with
  // `NetError::TimedOut`. Zero leaves sends unbounded (the default). A bound the system would not
  // set is an error, not a silent absence of the bound.
  virtual std::expected<void, NetError> set_stall_limit(Duration limit) = 0;

  // True when a small send made now would go out at once, without waiting for the peer to take
  // bytes: nothing of an earlier send is still going and the connection has room. False when it
  // cannot be told, which is always safe: the caller then leaves the send to a thread that may
  // wait.
  virtual bool sends_at_once() const { return false; }
};

struct Halves {
  std::unique_ptr<TransportReader> reader;
  std::unique_ptr<TransportWriter> writer;
};

class Transport {
 public:
  virtual ~Transport() = default;

  // A short static name: "tcp", "noise/tcp", "noise".
  virtual std::string_view name() const = 0;
  virtual TransportFacts facts() const = 0;
  // The peer's address text ("unknown" when it could not be read).
  virtual std::string peer() const = 0;
  // Takes the transport apart into its two halves; the transport is used up either way.
  virtual std::expected<Halves, NetError> split() = 0;
};

}  // namespace tavrik_net::transport
