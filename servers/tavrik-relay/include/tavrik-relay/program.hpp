#pragma once
// The tavrik-relay program around the connection service: options, the listening socket, the
// banner, housekeeping and the accept loop.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavrik-relay/log.hpp"
#include "tavrik-relay/service.hpp"
#include "tavrik-relay/socket.hpp"

namespace tavrik_relay {

inline constexpr std::string_view kVersionText = "0.2.5";
inline constexpr std::string_view kDefaultBind = "0.0.0.0:7708";

struct Options {
  std::string bind{kDefaultBind};
  bool quiet = false;
};
// The program ends before listening: help, version or a usage error.
struct Finish {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};
std::variant<Options, Finish> parse_options(std::span<const std::string_view> words);

std::string help_text();
std::string banner_text(std::string_view local_address);

// Binds and listens on the first address that takes it; the error is the last failure.
std::expected<Fd, tavrik_base::OsError> listen_on_addresses(std::span<const SocketAddress> addresses);
// The bind text as typed: a literal address, else host and port split at the last ":" and resolved
// (the port in plain digits).
std::expected<Fd, tavrik_base::OsError> listen_on(std::string_view bind);

// Raises the open-file soft limit to the hard one; quietly keeps it when it cannot.
void raise_file_limit();

// One housekeeping step: drops old pairings and prints the count line.
void sweep_once(const Context& context);
// Starts the housekeeping thread, detached; it sweeps every `sweep_every` forever.
void start_housekeeping(Context context);

class Relay {
 public:
  Relay(Fd listener, Context context);
  // The accept loop; never returns.
  [[noreturn]] void run();
  // One turn of it: accepts one connection and starts its thread, or reports why not.
  void accept_once();

 private:
  Fd listener_;
  Context context_;
  RateLimit overload_lines_;
};

// The whole program: gives the exit status, or never returns once it listens.
int main(int argc, char** argv);

}  // namespace tavrik_relay
